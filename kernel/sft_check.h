// SFT analyser: connection and transfer tracking with file checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "analyser.h"
#include "sft_analyse.h"
#include "sft_stream.h"
#include "track_table.h"
#include "transfer_judge.h"

inline constexpr int kSftMaxRecords = 10000;
inline constexpr int64_t kSftConnStaleSeconds = 300;
inline constexpr int64_t kSftFileStaleSeconds = 120;
inline constexpr int kSftRecordNameMax = 203;

struct SFTConnInfo;

// One endpoint of a connection record; also its entry in the endpoint index.
struct SFTConnEndpoint {
  char addr[kSftAddrText + 1] = {};
  uint16_t port = 0;
  int32_t seen = 0;  // the address is one end of the packet that carried the list

  SFTConnInfo* owner = nullptr;
  uint32_t addr4 = 0;  // the text parsed, for the index
  TrackLink<SFTConnEndpoint> by_endpoint;
  uint32_t bucket = 0;
};

struct SFTEndpointList {
  int count = 0;
  SFTConnEndpoint entries[kSftMaxEndpoints];
};

struct SFTConnInfo {
  unsigned char mid[4] = {};
  SFTEndpointList peer;       // from the acknowledgement
  SFTEndpointList requester;  // from the request
  int64_t last_activity = 0;

  TrackLink<SFTConnInfo> order, lru, by_mid;
  uint32_t mid_bucket = 0;
  std::unique_ptr<SFTConnInfo> dead_next;
};

struct SFTFileData {
  unsigned char mid[4] = {};
  unsigned char fid[4] = {};
  uint32_t first_addr = 0, second_addr = 0;
  int32_t direction = 0;
  char file_name[kSftRecordNameMax + 1] = {};
  int32_t name_len = 0;
  char ext[kSftExtMax + 1] = {};
  int32_t code_type = 1;
  TransferState judge = {};
  int64_t last_activity = 0;

  TrackLink<SFTFileData> order, lru, by_key, by_mid;
  uint32_t key_bucket = 0, mid_bucket = 0;
  std::unique_ptr<SFTFileData> dead_next;
};

// ---- The analyser -----------------------------------------------------------------

inline constexpr int kSftIndexBits = 15;

// The SFT analyser (analyser.h): the SFT port or a terminal's SFT port, and
// the connections announced in a connection's address lists. It owns both
// tracking tables, their lock, spare records and counters; the entry points
// below work on the analyser table's instance, and a test may build its own.
// A connection's framing (sft_stream.h) is the connection's own state, kept
// by the pipeline.
class Sft final : public Analyser {
 public:
  Sft() = default;
  Sft(const Sft&) = delete;
  Sft& operator=(const Sft&) = delete;
  ~Sft() override;

  const char* Name() const override { return "SFT/TCP"; }
  std::span<const uint16_t> Ports() const override;
  int32_t TerminalInfo::*CustomPort() const override { return &TerminalInfo::sft_port; }
  bool Follows(const Flow& f) const override {
    return IsSftConnection(f.saddr, f.daddr, f.sport, f.dport);
  }
  bool ProbesContent(const unsigned char* p, uint32_t len) const override;
  Inspection Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                     const RuleStore&) override;
  void Reset() override;
  std::unique_ptr<ConnectionState> NewConnectionState() const override;

  // ---- Entry points (each takes the table lock) ----
  // The messages of one segment standing alone, in order, until one is
  // refused; it begins with a message. Addresses in network order.
  Verdict Check(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                int* reason);
  // The next bytes of one direction of a connection through its framing.
  Inspection Read(SftFraming& framing, const unsigned char* payload, uint32_t len,
                  uint32_t saddr, uint32_t daddr, bool last);
  // Whether the packet belongs to a tracked SFT connection.
  bool IsSftConnection(const char* saddr_text, const char* daddr_text, uint16_t sport,
                       uint16_t dport) const;
  // The same from addresses in network order (no text on the packet path).
  bool IsSftConnection(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) const;
  // File transfers tracked now (for the counters).
  int TrackedTransfers() const;
  // Messages whose body did not parse.
  uint64_t MalformedCount() const { return malformed_.load(std::memory_order_relaxed); }

  // ---- The tables: everything below expects the caller to hold this lock ----
  std::unique_lock<std::shared_mutex> TableLock();
  int ConnCount() const { return conn_order_.count(); }
  int FileCount() const { return file_order_.count(); }

  // Handlers: a decision goes to *verdict, untouched for no decision.
  // Internal result 0.
  int SFT_ProcessCmd(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                     const SFTHead& head, int* reason, Verdict* verdict);
  int SFT_ProcessCmd_Con(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                         const SFTHead& head);
  int SFT_ProcessCmd_Conn_IPInfo_Req(const unsigned char* body, uint32_t len, uint32_t saddr,
                                     uint32_t daddr, const SFTHead& head);
  int SFT_ProcessCmd_Conn_VerifyConn_Ack(const unsigned char* body, uint32_t len,
                                         uint32_t saddr, uint32_t daddr, const SFTHead& head);
  int SFT_ProcessCmd_DisConn_Req(const SFTHead& head);
  int SFT_ProcessCmd_Upload(const unsigned char* body, uint32_t len, uint32_t saddr,
                            uint32_t daddr, const SFTHead& head, int* reason, Verdict* verdict);
  int SFT_ProcessCmd_Upload_ACK(const unsigned char* body, uint32_t len, const SFTHead& head);
  int SFT_ProcessCmd_Download(const unsigned char* body, uint32_t len, uint32_t saddr,
                              uint32_t daddr, const SFTHead& head, int* reason,
                              Verdict* verdict);
  int SFT_ProcessCmd_UpDownload_Init(const unsigned char* body, uint32_t len, uint32_t saddr,
                                     uint32_t daddr, const SFTHead& head, int direction,
                                     int* reason, Verdict* verdict);
  int SFT_ProcessCmd_UpDownload_Succ(const unsigned char* body, uint32_t len,
                                     const SFTHead& head);
  int SFT_ProcessCmd_Data(const unsigned char* body, uint32_t len, const SFTHead& head,
                          int* reason, Verdict* verdict);
  // A piece of a chunk's data; `head_piece`: it begins the file's data.
  void JudgeChunkData(const unsigned char* mid, const unsigned char* fid, bool head_piece,
                      const unsigned char* data, uint32_t len, int* reason, Verdict* verdict);

  SFTConnInfo* SFT_FindConInfo_ByMID(const unsigned char* mid) const;
  SFTFileData* SFT_FindFileInfos_ByMIDFID(const unsigned char* mid,
                                          const unsigned char* fid) const;
  SFTConnInfo* SFT_AddOneConnInfo(const unsigned char* mid);
  SFTFileData* SFT_AddOneFileData(const SFTHead& head, const SFTUpDownPacket& body,
                                  const char* ext, int ext_len, int direction, int* reason);
  int SFT_RemoveOneConnInfoByMID(const unsigned char* mid);
  int SFT_RemoveFileInfoByMID(const unsigned char* mid);
  int SFT_RemoveOneFileDataByMIDFID(const unsigned char* mid, const unsigned char* fid);
  int SFT_RemoveFileInfoByNode(SFTFileData* rec);
  int SFT_AutoCleanOverTimeConnInfo();
  int SFT_AutoCleanOverTimeFileInfo();

 private:
  using ConnOrder = TrackList<SFTConnInfo, &SFTConnInfo::order>;
  using ConnLru = TrackList<SFTConnInfo, &SFTConnInfo::lru>;
  using ConnByMid = TrackIndex<SFTConnInfo, &SFTConnInfo::by_mid, kSftIndexBits>;
  using EndpointIndex =
      TrackIndex<SFTConnEndpoint, &SFTConnEndpoint::by_endpoint, kSftIndexBits + 1>;
  using FileOrder = TrackList<SFTFileData, &SFTFileData::order>;
  using FileLru = TrackList<SFTFileData, &SFTFileData::lru>;
  using FileByKey = TrackIndex<SFTFileData, &SFTFileData::by_key, kSftIndexBits>;
  using FileByMid = TrackIndex<SFTFileData, &SFTFileData::by_mid, kSftIndexBits>;
  class EntryLock;
  class Judge;

  void TouchConn(SFTConnInfo* rec);
  void TouchFile(SFTFileData* rec);
  void UnindexEndpoints(SFTEndpointList& list);
  void StoreEndpoints(SFTConnInfo* rec, SFTEndpointList& list, const SFTConnPacket& pkt,
                      uint32_t saddr, uint32_t daddr);
  // Out of the lists and indexes, into the graveyard.
  void UnlinkConn(SFTConnInfo* rec);
  void UnlinkFile(SFTFileData* rec);
  void UnlinkAll();
  void Malformed() { malformed_.fetch_add(1, std::memory_order_relaxed); }

  // Lookups that only read (the naming of unnamed TCP packets) share it.
  mutable std::shared_mutex lock_;
  ConnOrder conn_order_;
  ConnLru conn_lru_;
  ConnByMid conn_by_mid_;
  EndpointIndex endpoints_;
  bool conn_unordered_ = false;
  FileOrder file_order_;
  FileLru file_lru_;
  FileByKey file_by_key_;
  FileByMid file_by_mid_;
  bool file_unordered_ = false;
  // Records are allocated and freed with the lock released (track_table.h).
  SpareRecords<SFTConnInfo> conn_spares_;
  SpareRecords<SFTFileData> file_spares_;
  std::atomic<uint64_t> malformed_{0};
};

// The analyser table's SFT analyser.
Sft& SftAnalyser();

// ---- Entry points on the analyser table's instance -------------------------------


// The index of the endpoint with this address text and port among the first
// `count` entries, or -1.
int SFT_CheckIfIpPortInConn(const char* addr_text, uint16_t port, int count,
                            const SFTConnEndpoint* entries);
