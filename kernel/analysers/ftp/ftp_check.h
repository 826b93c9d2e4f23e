// FTP analyser: control and data connection tracking with file checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "analyser.h"
#include "ftp_stream.h"
#include "track_table.h"
#include "transfer_judge.h"
#include "zel_codes.h"

struct tcphdr;

// ---- Tracking records ---------------------------------------------------------

inline constexpr int kFtpMaxDataRecords = 10000;
inline constexpr int64_t kFtpStaleSeconds = 600;
inline constexpr int kFtpWordMax = 50;
inline constexpr int kFtpArgMax = 255;
inline constexpr int kFtpExtMax = 10;
// Per queue thread: a control connection and its data connections share one
// thread, so each thread's index holds only its share of the records.
inline constexpr int kFtpIndexBits = 12;

// The session of a control connection read segment by segment, without a
// stream (Check): a followed connection keeps it in its FtpConnection.
struct FTPConInfo {
  uint32_t addr_a = 0, addr_b = 0;  // A sent the OPTS command
  uint16_t port_a = 0, port_b = 0;
  FtpSession session;
  int64_t last_activity = 0;

  TrackLink<FTPConInfo> order, lru, by_ctl;
  uint32_t ctl_bucket = 0;
};

// One announced data connection.
struct FTPFileDataInfo {
  uint32_t client_addr = 0, server_addr = 0;
  uint16_t client_port = 0, server_port = 0;  // the control connection
  uint16_t data_port = 0;
  int32_t direction = 0;
  char file_name[kFtpArgMax + 1] = {};
  int32_t name_len = 0;
  int32_t code_type = 1;
  char ext[20] = {};
  int64_t last_activity = 0;
  TransferState judge = {};
  uint8_t accepted = 0;  // a transfer command was accepted (its name may be empty)
  // The data connection's other port once a connection took the record (0:
  // none yet): a later connection on the same data port is not this one.
  uint16_t peer_port = 0;
  // The file was judged whole on bytes held back that the receiver has not
  // got yet: their retransmission is still to be read.
  uint8_t undelivered = 0;
  // The head was judged on fewer bytes than the check reads: it is judged
  // again once they are all there.
  uint8_t short_head = 0;

  uint64_t seq = 0;  // creation order
  TrackLink<FTPFileDataInfo> order, lru, by_data, by_ctl, by_ctl_data;
  uint32_t data_bucket = 0, ctl_bucket = 0, ctl_data_bucket = 0;
};

// The records of one queue thread (ThreadStateOf): the address-pair queue
// hash keeps a control connection and its data connections on one thread,
// so nothing locks them.
struct FtpTables final : ThreadState {
  using ConOrder = TrackList<FTPConInfo, &FTPConInfo::order>;
  using ConLru = TrackList<FTPConInfo, &FTPConInfo::lru>;
  using ConByCtl = TrackIndex<FTPConInfo, &FTPConInfo::by_ctl, kFtpIndexBits>;
  using DataOrder = TrackList<FTPFileDataInfo, &FTPFileDataInfo::order>;
  using DataLru = TrackList<FTPFileDataInfo, &FTPFileDataInfo::lru>;
  using DataByData = TrackIndex<FTPFileDataInfo, &FTPFileDataInfo::by_data, kFtpIndexBits>;
  using DataByCtl = TrackIndex<FTPFileDataInfo, &FTPFileDataInfo::by_ctl, kFtpIndexBits>;
  using DataByCtlData =
      TrackIndex<FTPFileDataInfo, &FTPFileDataInfo::by_ctl_data, kFtpIndexBits>;

  // `data_total`: the count of the owner's data records over all threads
  // (shared: a thread's tables may outlive a test's analyser).
  FtpTables(std::shared_ptr<std::atomic<int>> data_total, uint64_t owner)
      : owner(owner), data_total_(std::move(data_total)) {}
  ~FtpTables() override { Clear(); }
  FtpTables(const FtpTables&) = delete;
  FtpTables& operator=(const FtpTables&) = delete;

  void UnlinkCon(FTPConInfo* rec);
  void UnlinkData(FTPFileDataInfo* rec);
  // Data records idle for kFtpStaleSeconds go.
  void SweepData(int64_t now);
  void Clear();
  // Tables left by an analyser gone whose address a new one took.
  void Rebind(std::shared_ptr<std::atomic<int>> data_total, uint64_t new_owner) {
    Clear();
    data_total_ = std::move(data_total);
    owner = new_owner;
  }

  uint64_t owner;  // the analyser's serial number
  void Counted() { data_total_->fetch_add(1, std::memory_order_relaxed); }

  ConOrder con_order;
  ConLru con_lru;
  ConByCtl con_by_ctl;
  bool con_unordered = false;
  DataOrder data_order;
  DataLru data_lru;
  DataByData data_by_data;
  DataByCtl data_by_ctl;
  DataByCtlData data_by_ctl_data;
  bool data_unordered = false;
  uint64_t next_seq = 1;

 private:
  std::shared_ptr<std::atomic<int>> data_total_;
};

// ---- Parsing (no state) --------------------------------------------------------

// Copies the first word (at most `size` bytes) into `word` (size + 1 bytes,
// zeroed here); *word_len is the word's length in the payload. Returns that
// length; 0 when the payload is empty or starts with a separator.
int FTP_AnalyseCmdContent(const unsigned char* payload, uint32_t len, char* word, int size,
                          int* word_len);
// The argument after the separator up to CR or LF, at most 255 bytes, into
// arg (256 bytes). *line_end: offset of the CR/LF (or len). 0; -1 on nulls.
int FTP_AnalyseCmdArg(const unsigned char* text, uint32_t len, char* arg, int* line_end,
                      int* arg_len = nullptr);
// Name (256 bytes) and lower-case extension (at least 11 bytes); *name_len the
// bytes of the name as logged in the session's file name code. 1 when a name
// was read, 0 on empty or null input.
int FTP_AnalyseFileName(const unsigned char* text, uint32_t len, char* name, char* ext,
                        int* name_len = nullptr, int code_type = 1);
// The content probe: a server greeting ("220 "/"220-", not a mail server's)
// or a client's first command, one line.
bool FTP_ProbeContent(const unsigned char* payload, uint32_t len);

// TLS on a control connection: AUTH (any mechanism) or a TLS record. Refused
// with reason 21 (an AUTH by rewriting it to kAuthRewrite when the payload is
// writable, else by a drop), or passed with reason 21 where allowed, with a
// file log entry named "(FTP over TLS)" (repeats in a row suppressed); no
// decision for anything else.
inline constexpr char kAuthRewrite[] = "XAUT";
// A RETR, STOR, STOU or APPE whose file is refused is rewritten alike (when
// the line is whole in its segment): the server answers 500 at once and the
// session goes on, where a dropped command leaves the client waiting.
inline constexpr char kTransferRewrite[] = "XFIL";

// ---- The analyser ---------------------------------------------------------------

// The FTP analyser (analyser.h): control connections on the FTP ports or a
// terminal's FTP port, and the data connections they announce. Its records
// live in each queue thread's FtpTables; the entry points below work on the
// calling thread's, of the analyser table's instance or a test's own.
class Ftp final : public Analyser {
 public:
  Ftp();
  Ftp(const Ftp&) = delete;
  Ftp& operator=(const Ftp&) = delete;
  ~Ftp() override;

  const char* Name() const override { return "FTP/TCP"; }
  std::span<const uint16_t> Ports() const override;
  int32_t TerminalInfo::*CustomPort() const override { return &TerminalInfo::ftp_port; }
  bool Follows(const Flow& f) const override;
  bool ProbesContent(const unsigned char* p, uint32_t len) const override {
    return FTP_ProbeContent(p, len);
  }
  // With f.conn, the segment is the next bytes of its direction: every line
  // is read, one cut by a segment when its end comes; without, the segment is
  // read alone, from its first line.
  Inspection Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                     const RuleStore&) override;
  std::unique_ptr<ConnectionState> NewConnectionState() const override {
    return std::make_unique<FtpConnection>();
  }
  std::unique_ptr<ThreadState> NewThreadState() const override {
    return std::make_unique<FtpTables>(data_total_, serial_);
  }
  // Forgets the calling thread's records; the other threads' go with the
  // engine's reset of the streams (ResetStreams).
  void Reset() override;
  // A data connection whose transfer is settled; control connections never.
  std::optional<FlowKind> Settled(const Flow& f) const override;
  // Only a data connection: the control connection stays, its server
  // answers the broken transfer and the session goes on.
  bool ResetsRefused(const Flow& f) const override {
    return IsDataConnection(f.saddr, f.daddr, f.sport, f.dport);
  }

  // ---- Entry points (on the calling thread's records) ----
  // One segment of a control or data connection. Addresses in network order.
  Verdict Check(const unsigned char* payload, uint32_t len, const struct tcphdr* tcp,
                uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, int* reason);
  // Whether the packet belongs to an announced data connection.
  bool IsDataConnection(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) const;
  // Whether nothing later on this data connection can change a decision or add
  // a log entry: its transfer was accepted, passed and logged, its head judged
  // (when the head check is on), and no text scan follows its content.
  bool DataFlowSettled(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) const;
  Inspection FTP_CheckTls(const unsigned char* payload, uint32_t len, const Flow& flow) const;
  // File transfers tracked now, over all threads (for the counters).
  int TrackedTransfers() const { return data_total_->load(std::memory_order_relaxed); }
  // Packets the analyser could not parse (malformed PORT/227/229 texts).
  uint64_t MalformedCount() const { return malformed_.load(std::memory_order_relaxed); }

  // ---- The calling thread's records ----
  // The lists' counts (as the remaining counts of the debug texts).
  int ConCount() const { return Tables().con_order.count(); }
  int DataCount() const { return Tables().data_order.count(); }

  // A lone data segment (no stream): the first payload judged is taken for
  // the file's head.
  Verdict FTP_CheckFileData(const unsigned char* payload, uint32_t len, uint32_t saddr,
                            uint32_t daddr, uint16_t sport, uint16_t dport, int* reason);
  Verdict FTP_AnalyseCmd(const unsigned char* text, uint32_t len, const char* word,
                         uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                         int* reason);
  Verdict FTP_AnalyseCmd_RETR_STOR_STOU(const unsigned char* text, uint32_t len,
                                        const char* word, uint32_t saddr, uint32_t daddr,
                                        uint16_t sport, uint16_t dport, int* reason);
  // REST: a non-zero offset is remembered for the next transfer command.
  void FTP_AnalyseCmd_REST(const unsigned char* text, uint32_t len, uint32_t saddr,
                           uint32_t daddr, uint16_t sport, uint16_t dport);
  Verdict FTP_AnalyseCmd_Port(const unsigned char* text, uint32_t len, uint32_t saddr,
                              uint32_t daddr, uint16_t sport, uint16_t dport);
  Verdict FTP_AnalyseCmd_227(const unsigned char* text, uint32_t len, int* pos, uint32_t saddr,
                             uint32_t daddr, uint16_t sport, uint16_t dport, int* reason);
  Verdict FTP_AnalyseCmd_229(const unsigned char* text, uint32_t len, int* pos, uint32_t saddr,
                             uint32_t daddr, uint16_t sport, uint16_t dport, int* reason);
  Verdict FTP_AnalyseCmd_opts(const unsigned char* text, uint32_t len, uint32_t saddr,
                              uint32_t daddr, uint16_t sport, uint16_t dport);
  Verdict FTP_AnalyseCmd_500(const unsigned char* text, uint32_t len, uint32_t saddr,
                             uint32_t daddr, uint16_t sport, uint16_t dport);
  Verdict FTP_AnalyseCmd_501(const unsigned char* text, uint32_t len, uint32_t saddr,
                             uint32_t daddr, uint16_t sport, uint16_t dport);
  Verdict FTP_AnalyseCmd_EPRT(const unsigned char* text, uint32_t len, uint32_t saddr,
                              uint32_t daddr, uint16_t sport, uint16_t dport);
  Verdict FTP_AnalyseCmd_EPSV(const unsigned char* text, uint32_t len, uint32_t saddr,
                              uint32_t daddr, uint16_t sport, uint16_t dport);
  // A transfer announced to start at an offset: refused (reason 22, file log
  // code 2) while heads are checked, no decision otherwise.
  Verdict FTP_CheckFileRestart(FTPFileDataInfo* rec, const char* name, int name_len, uint32_t saddr,
                               uint32_t daddr, int direction, int* reason);

  FTPConInfo* FTP_AddOneConInfo(uint32_t addr_a, uint32_t addr_b, uint16_t port_a,
                                uint16_t port_b, int code_type);
  FTPConInfo* FTP_FindConInfo(uint32_t addr1, uint32_t addr2, uint16_t port1,
                              uint16_t port2) const;
  int FTP_RemoveConByNode(FTPConInfo* rec);
  int FTP_RemoveOvertimeConInfo();
  FTPFileDataInfo* FTP_AddOneDataPortInfo(uint32_t client, uint32_t server,
                                          uint16_t client_port, uint16_t server_port,
                                          uint16_t data_port);
  int FTP_IfDataPortInfoExist(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2,
                              uint16_t data_port) const;
  FTPFileDataInfo* FTP_FindFileDataPortInfoNode(uint32_t addr1, uint32_t addr2, uint16_t port1,
                                                uint16_t port2) const;
  FTPFileDataInfo* FTP_FindFilePortInfoNode(uint32_t addr1, uint32_t addr2, uint16_t port1,
                                            uint16_t port2) const;
  int FTP_RemoveFileInfoNode(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2);
  int FTP_AutoCleanOverTimeFileInfo();

 private:
  FtpTables& Tables() const;

  Inspection InspectStream(const unsigned char* payload, uint32_t len, const Flow& f,
                           FtpConnection& conn);
  // The next bytes of a data connection, at their offset in its stream.
  Inspection StreamData(const unsigned char* payload, uint32_t len, const Flow& f,
                        FtpConnection& conn, FtpConnection::Direction& d);
  // The file judged on its bytes; `ends`: the data direction ended after them.
  Inspection JudgeData(FTPFileDataInfo* rec, FtpConnection& conn, uint64_t offset,
                       const unsigned char* payload, uint32_t len, bool short_now, bool ends,
                       uint32_t first, uint32_t second);
  // The record of a data connection's packet, taken by it and kept alive.
  FTPFileDataInfo* BindDataRecord(uint32_t saddr, uint32_t daddr, uint16_t sport,
                                  uint16_t dport);
  Inspection StreamLines(const unsigned char* payload, uint32_t len, const Flow& f,
                         FtpConnection::Direction& d);
  Inspection StreamLine(const FtpLine& line, const Flow& f, FtpConnection::Direction& d);
  // The rule check and the analysis of one command or reply line.
  Verdict CommandLine(const unsigned char* text, uint32_t len, uint32_t saddr, uint32_t daddr,
                      uint16_t sport, uint16_t dport, int* reason);
  // A control connection's record kept alive, or dropped with its RST.
  // The session of the control connection (addresses as a command's):
  // the followed connection's being read, else its record, made when
  // `create`; null when there is none.
  FtpSession* SessionOf(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                        bool create);
  void TouchControl(const struct tcphdr* tcp, uint32_t saddr, uint32_t daddr, uint16_t sport,
                    uint16_t dport);
  // The decision on TLS (an AUTH line or a record), logged; no rewriting.
  Inspection TlsVerdict(const Flow& f, bool auth) const;
  // A transfer whose head cannot be judged, refused and logged once.
  Verdict RefuseUnseenHead(FTPFileDataInfo* rec, const char* name, int name_len, uint32_t client,
                           uint32_t server, int direction, int32_t packet_reason, int* reason);

  void TouchCon(FTPConInfo* rec, int64_t now);
  void TouchData(FTPFileDataInfo* rec, int64_t now);
  void Malformed() { malformed_.fetch_add(1, std::memory_order_relaxed); }
  bool ReplyParens(const unsigned char* text, uint32_t len, int* pos, uint32_t* lp,
                   uint32_t* rp);
  Verdict AnnounceDataPort(uint32_t client, uint32_t server, uint16_t client_port,
                           uint16_t server_port, uint16_t data_port);
  Verdict AnnouncePassive(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                          uint16_t data_port, int* reason);
  bool TakeRestart(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport);
  Verdict SetCodeType(const unsigned char* text, uint32_t len, uint32_t saddr, uint32_t daddr,
                      uint16_t sport, uint16_t dport, const char* const* refusals);
  void DebugNotice(const char* mode, uint32_t saddr, uint32_t daddr, uint16_t sport,
                   uint16_t dport) const;
  static FTPFileDataInfo* FirstByDataPort(const FtpTables& t, uint32_t a1, uint32_t a2,
                                          uint16_t port, uint16_t other_port);

  // Data records of all threads, for their limit and the counters.
  std::shared_ptr<std::atomic<int>> data_total_;
  const uint64_t serial_;
  std::atomic<uint64_t> malformed_{0};
};

// The analyser table's FTP analyser.
Ftp& FtpAnalyser();
