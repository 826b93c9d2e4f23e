#include "ftp_check.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <strings.h>

#include "analyser.h"
#include "connection_reset.h"
#include "fileformat_check.h"
#include "kernel_to_usr.h"
#include "rules_check_uk.h"
#include "system_k.h"
#include "system_uk.h"
#include "tcp_stream.h"
#include "unjudged_policy.h"

namespace {

using Buckets = FtpTables::DataByCtl;

uint64_t PairKey(uint32_t a, uint32_t b) {
  return (static_cast<uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
}
uint64_t PortsKey(uint16_t a, uint16_t b) {
  return (static_cast<uint64_t>(std::min(a, b)) << 16) | std::max(a, b);
}
uint32_t CtlBucket(uint32_t a1, uint32_t a2, uint16_t p1, uint16_t p2) {
  return Buckets::bucket_of(PairKey(a1, a2) * 0x9e3779b97f4a7c15ULL + PortsKey(p1, p2));
}
uint32_t DataBucket(uint32_t a1, uint32_t a2, uint16_t data_port) {
  return Buckets::bucket_of(PairKey(a1, a2) * 0x9e3779b97f4a7c15ULL + data_port + 0x10000);
}
uint32_t CtlDataBucket(uint32_t a1, uint32_t a2, uint16_t p1, uint16_t p2, uint16_t data_port) {
  return Buckets::bucket_of((PairKey(a1, a2) * 0x9e3779b97f4a7c15ULL + PortsKey(p1, p2)) *
                                0xc2b2ae3d27d4eb4fULL +
                            data_port);
}

bool SamePair(uint32_t x1, uint32_t x2, uint32_t a1, uint32_t a2) {
  return (x1 == a1 && x2 == a2) || (x1 == a2 && x2 == a1);
}
bool SamePorts(uint16_t x1, uint16_t x2, uint16_t p1, uint16_t p2) {
  return (x1 == p1 && x2 == p2) || (x1 == p2 && x2 == p1);
}

const unsigned char* Bytes(const uint32_t& addr) {
  return reinterpret_cast<const unsigned char*>(&addr);
}

bool IsSeparator(unsigned char c) { return c == ' ' || c == '\r' || c == '\n'; }

// ASCII-only search in a NUL-terminated text.
bool Contains(const char* text, const char* what) { return std::strstr(text, what) != nullptr; }

// Lower-cases the argument of a command or reply (at most 255 bytes).
void LowerArg(const unsigned char* text, uint32_t len, char* arg) {
  int end = 0;
  FTP_AnalyseCmdArg(text, len, arg, &end);
  Lowwer(arg);
}

void WriteDataLog(FTPFileDataInfo* rec, uint32_t first, uint32_t second, int action,
                  int file_reason) {
  WriteFileTransLog(&first, &second, reinterpret_cast<const unsigned char*>(rec->file_name),
                    rec->name_len, rec->code_type, action, rec->direction, file_reason,
                    FILE_PROTO_FTP, &rec->judge.hash);
}

// Nothing later on the data connection can change a decision or add an
// entry: it may pass in the kernel from here on.
bool TransferSettled(const FTPFileDataInfo& rec, const OtherMonitorParam& p) {
  if (!rec.accepted || rec.judge.refused || !rec.judge.logged || rec.undelivered ||
      (rec.short_head && rec.judge.head_len < kFileHeadBytes))
    return false;
  return !TransferReadsData(rec.judge, kFtpTransfer, p, rec.ext);
}

int64_t ConTime(const FTPConInfo* r) { return r->last_activity; }
int64_t DataTime(const FTPFileDataInfo* r) { return r->last_activity; }

// "h1,h2,h3,h4,p1,p2": exactly six decimal byte values, spaces allowed around
// them. Anything else is malformed.
bool ParseSixValues(const char* text, size_t len, unsigned values[6]) {
  size_t i = 0;
  int n = 0;
  while (true) {
    while (i < len && text[i] == ' ') ++i;
    if (i >= len || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    unsigned v = 0;
    int digits = 0;
    while (i < len && std::isdigit(static_cast<unsigned char>(text[i]))) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      if (++digits > 3) return false;
      ++i;
    }
    while (i < len && text[i] == ' ') ++i;
    if (v > 255 || n >= 6) return false;
    values[n++] = v;
    if (i >= len) break;
    if (text[i] != ',') return false;
    ++i;
  }
  return n == 6;
}

// Positions of '(' and ')' as the 227 and 229 replies use them: the scan stops
// once both were seen; a ')' before the '(' is malformed.
bool FindParens(const unsigned char* text, uint32_t len, uint32_t* open, uint32_t* close) {
  uint32_t lp = 0, rp = 0;
  for (uint32_t i = 1; i < len; ++i) {
    if (text[i] == '(') lp = i;
    if (text[i] == ')') rp = i;
    if (lp && rp) break;
  }
  if (!lp || !rp || rp < lp) return false;
  *open = lp;
  *close = rp;
  return true;
}

constexpr char kTlsLogName[] = "(FTP over TLS)";

// A TLS record header: content type 20..23, version 3.x.
bool IsTlsRecord(const unsigned char* p, uint32_t len) {
  return len >= 5 && p[0] >= 0x14 && p[0] <= 0x17 && p[1] == 0x03 && p[2] <= 0x04;
}

// AUTH asks for a sealed control connection (TLS, SSL, or any other mechanism).
bool IsAuthCommand(const unsigned char* p, uint32_t len) {
  return len >= 5 && strncasecmp(reinterpret_cast<const char*>(p), "AUTH", 4) == 0 &&
         (p[4] == ' ' || p[4] == '\r');
}

}  // namespace

namespace {
std::atomic<uint64_t> g_ftp_serial{0};
}  // namespace

Ftp::Ftp()
    : data_total_(std::make_shared<std::atomic<int>>(0)),
      serial_(g_ftp_serial.fetch_add(1, std::memory_order_relaxed) + 1) {}

// The destroying thread's records go now, the other threads' when they end.
Ftp::~Ftp() { Reset(); }

FtpTables& Ftp::Tables() const {
  FtpTables& t = *ThreadStateOf<FtpTables>(*this);
  if (t.owner != serial_) t.Rebind(data_total_, serial_);
  return t;
}

void FtpTables::UnlinkCon(FTPConInfo* rec) {
  con_order.erase(rec);
  con_lru.erase(rec);
  con_by_ctl.erase(rec->ctl_bucket, rec);
  delete rec;
}

void FtpTables::UnlinkData(FTPFileDataInfo* rec) {
  data_order.erase(rec);
  data_lru.erase(rec);
  data_by_data.erase(rec->data_bucket, rec);
  data_by_ctl.erase(rec->ctl_bucket, rec);
  data_by_ctl_data.erase(rec->ctl_data_bucket, rec);
  delete rec;
  data_total_->fetch_sub(1, std::memory_order_relaxed);
}

void FtpTables::SweepData(int64_t now) {
  SweepStale<DataLru, FTPFileDataInfo>(data_lru, data_unordered, now, kFtpStaleSeconds, DataTime,
                                       [this](FTPFileDataInfo* r) { UnlinkData(r); });
}

void FtpTables::Clear() {
  while (data_order.head()) UnlinkData(data_order.head());
  while (con_order.head()) UnlinkCon(con_order.head());
  data_unordered = con_unordered = false;
}

std::span<const uint16_t> Ftp::Ports() const {
  // 990: implicit FTPS, TLS from the first byte.
  static constexpr uint16_t kPorts[] = {20, 21, 990};
  return kPorts;
}

bool Ftp::Follows(const Flow& f) const {
  FtpTables& t = Tables();
  if (t.data_order.count() == 0) return false;
  // A thread may see no more FTP: its idle records still expire, since they
  // count against the limit of all threads.
  t.SweepData(GetCurrentSecTime());
  return IsDataConnection(f.saddr, f.daddr, f.sport, f.dport);
}

Inspection Ftp::Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                        const RuleStore&) {
  if (f.conn) return InspectStream(payload, len, f, *static_cast<FtpConnection*>(f.conn));
  if (Inspection t = FTP_CheckTls(payload, len, f); t.verdict != Verdict::NoDecision) return t;
  Inspection r;
  r.verdict = Check(payload, len, f.tcp, f.saddr, f.daddr, f.sport, f.dport, &r.reason);
  return r;
}

namespace {

// A segment's answer from its lines': a refusal by drop stands; a refusal by
// rewriting stands unless a later line must be dropped; otherwise the first
// line that decides.
void MergeLine(Inspection& out, const Inspection& r) {
  if (r.verdict == Verdict::NoDecision) return;
  bool takes = out.verdict == Verdict::NoDecision ||
               (r.verdict == Verdict::Block &&
                (out.verdict != Verdict::Block || (out.rewritten && !r.rewritten)));
  if (takes) out = r;
}

bool Dropped(const Inspection& r) { return r.verdict == Verdict::Block && !r.rewritten; }

bool LineStartsTls(const FtpLineReader& lines) {
  unsigned char head[5];
  return IsTlsRecord(head, static_cast<uint32_t>(lines.Peek(head, sizeof head)));
}

bool IsReplyCode(const unsigned char* p, uint32_t len) {
  return len >= 4 && std::isdigit(p[0]) && std::isdigit(p[1]) && std::isdigit(p[2]);
}

// Inside a multi-line reply ("123-" up to a line "123 "), lines are its text,
// not replies: the reply was read at its first line.
bool ReplyContinues(FtpConnection::Direction& d, const FtpLine& line) {
  const unsigned char* p = line.text;
  bool code = IsReplyCode(p, line.len);
  if (d.in_reply) {
    if (code && std::memcmp(p, d.reply_code, 3) == 0 &&
        (p[3] == ' ' || p[3] == '\r' || p[3] == '\n'))
      d.in_reply = false;
    return true;
  }
  if (code && p[3] == '-') {
    std::memcpy(d.reply_code, p, 3);
    d.in_reply = true;
  }
  return false;
}

// The server's end: the one that did not open the connection, on the lower
// port. Only there are lines read as parts of multi-line replies: a client
// must not hide a command inside a reply of its own making.
bool FromServer(const Flow& f) { return f.side == 1 && f.sport < f.dport; }

// A dropped AUTH would leave the client waiting for its answer. Rewritten to
// a command no server knows, of the same length (sequence numbers hold), it
// is answered 500: a client that only tries TLS goes on in plain FTP, one
// that insists gives up.
void RewriteAuth(const Flow& f, uint32_t offset, Inspection& r) {
  if (r.verdict != Verdict::Block || !f.writable_payload) return;
  std::memcpy(f.writable_payload + offset, kAuthRewrite, 4);
  r.rewritten = true;
}

bool IsTransferCommand(const unsigned char* text, uint32_t len) {
  if (len < 5 || (text[4] != ' ' && text[4] != '\r' && text[4] != '\n')) return false;
  for (const char* verb : {"RETR", "STOR", "STOU", "APPE"})
    if (strncasecmp(reinterpret_cast<const char*>(text), verb, 4) == 0) return true;
  return false;
}

// A file refused at its command: the command becomes one no server knows.
void RewriteRefusedTransfer(const Flow& f, const FtpLine& line, Inspection& r) {
  if (r.verdict != Verdict::Block || !IsFileRefusal(r.reason) || line.cut || !f.writable_payload ||
      !IsTransferCommand(line.text, line.len))
    return;
  std::memcpy(f.writable_payload + line.offset, kTransferRewrite, 4);
  r.rewritten = true;
}

}  // namespace

namespace {

// The followed control connection whose line the calling thread reads.
thread_local FtpSession* t_session = nullptr;

class SessionScope {
 public:
  explicit SessionScope(FtpSession* s) : prev_(t_session) { t_session = s; }
  ~SessionScope() { t_session = prev_; }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  FtpSession* prev_;
};

}  // namespace

FtpSession* Ftp::SessionOf(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                           bool create) {
  if (t_session) return t_session;
  FTPConInfo* con = FTP_FindConInfo(saddr, daddr, sport, dport);
  if (con) {
    TouchCon(con, GetCurrentSecTime());
  } else if (create) {
    con = FTP_AddOneConInfo(saddr, daddr, sport, dport, 1);
  }
  return con ? &con->session : nullptr;
}

Inspection Ftp::InspectStream(const unsigned char* payload, uint32_t len, const Flow& f,
                              FtpConnection& conn) {
  FtpConnection::Direction& d = conn.side[f.side & 1];
  Inspection r;
  using Kind = FtpConnection::Kind;
  if (conn.kind == Kind::kUnknown) {
    const FTPFileDataInfo* rec = FTP_FindFileDataPortInfoNode(f.saddr, f.daddr, f.sport, f.dport);
    // A data connection never reaches the server's control port: one that
    // does is a control connection opened from an announced port.
    bool data = rec && f.sport != rec->server_port && f.dport != rec->server_port;
    conn.kind = data ? Kind::kData : Kind::kControl;
  }
  // Never read as lines, even after its record went.
  if (conn.kind == Kind::kData) return StreamData(payload, len, f, conn, d);
  SessionScope session(&conn.session);
  if (d.sealed) return TlsVerdict(f, false);
  if (!payload || len == 0) return r;
  if (d.overlong) return Inspection{Verdict::Block, PKT_STREAM_LIMIT};
  return StreamLines(payload, len, f, d);
}

Inspection Ftp::StreamLines(const unsigned char* payload, uint32_t len, const Flow& f,
                            FtpConnection::Direction& d) {
  Inspection out;
  FtpLineReader lines(d.lines, payload, len);
  FtpLine line;
  while (true) {
    if (LineStartsTls(lines)) {
      Inspection t = TlsVerdict(f, false);
      d.sealed = t.verdict == Verdict::Pass;
      if (d.sealed) d.lines.clear();
      MergeLine(out, t);
      return out;
    }
    if (!lines.Next(&line)) break;
    MergeLine(out, StreamLine(line, f, d));
    if (Dropped(out)) return out;
  }
  if (lines.TooLong()) {
    Malformed();
    d.overlong = true;
    return Inspection{Verdict::Block, PKT_STREAM_LIMIT};
  }
  return out;
}

Inspection Ftp::StreamLine(const FtpLine& line, const Flow& f, FtpConnection::Direction& d) {
  if (FromServer(f) && ReplyContinues(d, line)) return {};
  if (IsAuthCommand(line.text, line.len)) {
    Inspection r = TlsVerdict(f, true);
    // Only an AUTH wholly in this segment can be rewritten; a cut one is dropped.
    if (!line.cut) RewriteAuth(f, line.offset, r);
    return r;
  }
  Inspection r;
  r.verdict = CommandLine(line.text, line.len, f.saddr, f.daddr, f.sport, f.dport, &r.reason);
  if (!FromServer(f)) RewriteRefusedTransfer(f, line, r);
  return r;
}

void Ftp::Reset() { Tables().Clear(); }

std::optional<FlowKind> Ftp::Settled(const Flow& f) const {
  if (!DataFlowSettled(f.saddr, f.daddr, f.sport, f.dport)) return std::nullopt;
  return FlowKind::Final;
}


void Ftp::TouchData(FTPFileDataInfo* rec, int64_t now) {
  rec->last_activity = now;
  FtpTables& t = Tables();
  TouchRecord(t.data_lru, t.data_unordered, rec, now, DataTime);
}

void Ftp::TouchCon(FTPConInfo* rec, int64_t now) {
  rec->last_activity = now;
  FtpTables& t = Tables();
  TouchRecord(t.con_lru, t.con_unordered, rec, now, ConTime);
}

// Records an announced data port for the control connection of the packet;
// Block when the announcing packet must be blocked (repeat or no room).
Verdict Ftp::AnnounceDataPort(uint32_t client, uint32_t server, uint16_t client_port,
                              uint16_t server_port, uint16_t data_port) {
  // A data port that is one of the control connection's own ports would make the
  // control connection pass as data, beyond the command and file type rules.
  if (data_port == client_port || data_port == server_port) {
    Malformed();
    return Verdict::NoDecision;
  }
  if (FTP_IfDataPortInfoExist(client, server, client_port, server_port, data_port))
    return Verdict::Block;
  if (!FTP_AddOneDataPortInfo(client, server, client_port, server_port, data_port))
    return Verdict::Block;
  return Verdict::NoDecision;
}

// The parentheses of a 227 or 229 reply, `pos` set to the ')'; a reply
// without them counts as malformed.
bool Ftp::ReplyParens(const unsigned char* text, uint32_t len, int* pos, uint32_t* lp,
                      uint32_t* rp) {
  if (!text || !FindParens(text, len, lp, rp)) {
    Malformed();
    return false;
  }
  if (pos) *pos = static_cast<int>(*rp);
  return true;
}

// The data port a server's passive reply announces (the reply goes server to
// client); Block with `reason` set when the reply must be blocked.
Verdict Ftp::AnnouncePassive(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                             uint16_t data_port, int* reason) {
  if (AnnounceDataPort(daddr, saddr, dport, sport, data_port) != Verdict::Block)
    return Verdict::NoDecision;
  *reason = PKT_PASSED;
  return Verdict::Block;
}

void Ftp::DebugNotice(const char* mode, uint32_t saddr, uint32_t daddr, uint16_t sport,
                      uint16_t dport) const {
  const unsigned char* s = Bytes(saddr);
  const unsigned char* d = Bytes(daddr);
  char text[256];
  std::snprintf(text, sizeof text, "[%s Mode!]%d-%d-%d-%d(%d)-%d-%d-%d-%d(%d),RemainCon=%d,RemainFile=%d",
                mode, s[0], s[1], s[2], s[3], sport, d[0], d[1], d[2], d[3], dport,
                ConCount(), DataCount());
  SendDebugInfo(text);
}

Verdict Ftp::SetCodeType(const unsigned char* text, uint32_t len, uint32_t saddr, uint32_t daddr,
                         uint16_t sport, uint16_t dport, const char* const* refusals) {
  char arg[kFtpArgMax + 1];
  LowerArg(text, len, arg);
  for (const char* const* r = refusals; *r; ++r) {
    if (Contains(arg, *r)) {
      // The server refused the option.
      if (FtpSession* s = SessionOf(saddr, daddr, sport, dport, true)) s->code_type = 1;
      break;
    }
  }
  return Verdict::Pass;
}

// ---- Entry points -----------------------------------------------------------------

Verdict Ftp::Check(const unsigned char* payload, uint32_t len, const struct tcphdr* tcp,
                   uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, int* reason) {
  int dummy = 0;
  if (!reason) reason = &dummy;
  Verdict data = FTP_CheckFileData(payload, len, saddr, daddr, sport, dport, reason);
  if (data != Verdict::NoDecision) return data;
  TouchControl(tcp, saddr, daddr, sport, dport);
  if (!payload || len == 0) return Verdict::NoDecision;
  return CommandLine(payload, len, saddr, daddr, sport, dport, reason);
}

void Ftp::TouchControl(const struct tcphdr* tcp, uint32_t saddr, uint32_t daddr, uint16_t sport,
                       uint16_t dport) {
  FTPConInfo* con = FTP_FindConInfo(saddr, daddr, sport, dport);
  if (!con) return;
  const unsigned char* th = reinterpret_cast<const unsigned char*>(tcp);
  if (th && (th[13] & 0x04)) {
    FTP_RemoveConByNode(con);
  } else {
    TouchCon(con, GetCurrentSecTime());
  }
}

Verdict Ftp::CommandLine(const unsigned char* payload, uint32_t len, uint32_t saddr,
                         uint32_t daddr, uint16_t sport, uint16_t dport, int* reason) {
  char word[kFtpWordMax + 1];
  int word_len = 0;
  if (FTP_AnalyseCmdContent(payload, len, word, kFtpWordMax, &word_len) == 0)
    return Verdict::NoDecision;

  {
    RuleStoreReader rules;
    if (CheckFtpCmd(AnalyserRules(*rules), word, Bytes(saddr), Bytes(daddr)) != 0) {
      *reason = PKT_FTP_CMD;
      return Verdict::Block;
    }
  }
  return FTP_AnalyseCmd(payload + word_len, len - static_cast<uint32_t>(word_len), word, saddr,
                        daddr, sport, dport, reason);
}

bool Ftp::IsDataConnection(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) const {
  return FTP_FindFileDataPortInfoNode(saddr, daddr, sport, dport) != nullptr;
}

bool Ftp::DataFlowSettled(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) const {
  const FTPFileDataInfo* rec = FTP_FindFileDataPortInfoNode(saddr, daddr, sport, dport);
  if (rec == nullptr) return false;
  RuleStoreReader rules;
  return TransferSettled(*rec, rules->g_OtherMonitorParam);
}

bool FTP_ProbeContent(const unsigned char* p, uint32_t len) {
  if (!p || len < 5 || len > 512) return false;
  const char* text = reinterpret_cast<const char*>(p);
  if (!memmem(text, len, "\r\n", 2) && p[len - 1] != '\n') return false;
  // The server speaks first: "220 " or "220-" (a mail server greets alike).
  if (std::memcmp(text, "220", 3) == 0 && (p[3] == ' ' || p[3] == '-'))
    return !memmem(text, len, "SMTP", 4);
  // A client's first command, for a connection seen from its middle.
  static const char* const kFirstCommands[] = {"USER ", "AUTH ", "FEAT\r", "OPTS ", "SYST\r"};
  for (const char* c : kFirstCommands)
    if (strncasecmp(text, c, 5) == 0) return true;
  return false;
}

Inspection Ftp::FTP_CheckTls(const unsigned char* payload, uint32_t len, const Flow& f) const {
  if (!payload) return {};
  bool auth = IsAuthCommand(payload, len);
  if (!auth && !IsTlsRecord(payload, len)) return {};
  // A file on a data connection may well begin like a record, or with "AUTH ".
  if (IsDataConnection(f.saddr, f.daddr, f.sport, f.dport)) return {};
  Inspection r = TlsVerdict(f, auth);
  if (auth) RewriteAuth(f, 0, r);
  return r;
}

Inspection Ftp::TlsVerdict(const Flow& f, bool auth) const {
  Inspection r;
  r.reason = PKT_FTP_TLS;
  bool allow = GetUnjudgedPolicy().allow_ftp_tls;
  // The packet log keeps only a flow's latest decision: the file log says
  // that this connection's files went (or would have gone) unread. AUTH comes
  // from the client; for a record, the server is the end on the lower port.
  bool from_client = auth || f.sport > f.dport;
  uint32_t client = from_client ? f.saddr : f.daddr, server = from_client ? f.daddr : f.saddr;
  WriteFileTransLog(&client, &server, reinterpret_cast<const unsigned char*>(kTlsLogName),
                    static_cast<int>(sizeof kTlsLogName - 1), 1, allow ? 0 : 1, DIR_UPLOAD,
                    FILE_HEAD_BLOCKED, FILE_PROTO_FTP);
  if (allow) {
    r.verdict = Verdict::Pass;
    return r;
  }
  r.verdict = Verdict::Block;
  return r;
}

// ---- Data connections ----------------------------------------------------------------

FTPFileDataInfo* Ftp::BindDataRecord(uint32_t saddr, uint32_t daddr, uint16_t sport,
                                     uint16_t dport) {
  FTPFileDataInfo* rec = FTP_FindFileDataPortInfoNode(saddr, daddr, sport, dport);
  if (!rec) return nullptr;
  // The first connection on the announced port takes the record.
  if (rec->peer_port == 0) rec->peer_port = rec->data_port == sport ? dport : sport;
  TouchData(rec, GetCurrentSecTime());
  return rec;
}

namespace {

constexpr uint8_t kTcpFin = 0x01, kTcpRst = 0x04;

uint8_t TcpFlags(const Flow& f) {
  return f.tcp ? reinterpret_cast<const unsigned char*>(f.tcp)[13] : 0;
}

void Release(std::string& s) { std::string().swap(s); }

Inspection Held() {
  Inspection r{Verdict::Block, PKT_STREAM_GAP};
  r.held = true;
  return r;
}

}  // namespace

// A segment that leaves the head incomplete and does not end the file is
// held back (dropped unjudged): the sender sends it again with what follows.
// A retransmission that brings nothing more means the sender has no more for
// now: the head is judged on what is gathered, and again once complete. A
// FIN right after held bytes ends the file with them: it is judged whole,
// and their retransmission must bring the same bytes.
Inspection Ftp::StreamData(const unsigned char* payload, uint32_t len, const Flow& f,
                           FtpConnection& conn, FtpConnection::Direction& d) {
  if (!payload) len = 0;
  d.data_bytes += f.unseen;  // passed in the kernel once the flow was final
  const bool fin = (TcpFlags(f) & kTcpFin) != 0;
  const bool ends = fin || (TcpFlags(f) & kTcpRst) != 0;
  Inspection r;
  FTPFileDataInfo* rec = BindDataRecord(f.saddr, f.daddr, f.sport, f.dport);
  if (!rec || rec->judge.refused || !rec->accepted) {
    d.data_bytes += len;
    if (rec) r.verdict = rec->judge.refused ? Verdict::Block : Verdict::Pass;
    return r;
  }
  const uint32_t first = rec->direction == DIR_DOWNLOAD ? f.daddr : f.saddr;
  const uint32_t second = rec->direction == DIR_DOWNLOAD ? f.saddr : f.daddr;
  const uint64_t offset = d.data_bytes;
  if (rec->undelivered && !d.held.empty()) {
    // The held bytes were judged as the whole file: only they may come.
    const bool same = len <= d.held.size() && std::memcmp(payload, d.held.data(), len) == 0;
    if (!same) {
      rec->judge.refused = 1;
      return Inspection{Verdict::Block, PKT_STREAM_CHANGED};
    }
    d.data_bytes += len;
    if (len == d.held.size()) {
      Release(d.held);
      rec->undelivered = 0;
    } else {
      d.held.erase(0, len);
    }
    return Inspection{Verdict::Pass, PKT_PASSED};
  }
  bool head_on;
  {
    RuleStoreReader rules;
    head_on = rules->g_OtherMonitorParam.ftpcheckfilehead != 0;
  }
  const bool head_pending = head_on && !rec->judge.head_examined;
  // A FIN right after the held bytes: the file is them (a reset instead
  // leaves the receiver without them).
  if (head_pending && len == 0 && fin && !d.held.empty() &&
      f.seq == d.held_seq + static_cast<uint32_t>(d.held.size())) {
    rec->undelivered = 1;
    return JudgeData(rec, conn, offset, reinterpret_cast<const unsigned char*>(d.held.data()),
                     static_cast<uint32_t>(d.held.size()), false, true, first, second);
  }
  bool short_now = false;
  const bool head_unseen = offset > 0 && rec->judge.head_len == 0;  // refused at once
  if (len > 0 && head_pending && !head_unseen && offset + len < kFileHeadBytes && !ends) {
    if (len > d.held.size()) {
      d.held.assign(reinterpret_cast<const char*>(payload), len);
      d.held_seq = f.seq;
      return Held();
    }
    short_now = true;
  }
  Release(d.held);
  d.data_bytes += len;
  return JudgeData(rec, conn, offset, payload, len, short_now, ends && d.data_bytes > 0, first,
                   second);
}

Inspection Ftp::JudgeData(FTPFileDataInfo* rec, FtpConnection& conn, uint64_t offset,
                          const unsigned char* payload, uint32_t len, bool short_now, bool ends,
                          uint32_t first, uint32_t second) {
  RuleStoreReader rules;
  const OtherMonitorParam& p = rules->g_OtherMonitorParam;
  Inspection r{Verdict::Pass, PKT_PASSED};
  auto take = [&](const TransferJudgement& j) {
    if (j.log != FileLogEntry::None) WriteDataLog(rec, first, second, j.log_action(), j.file_reason);
    if (j.packet_reason != kReasonKept) r.reason = j.packet_reason;
    if (j.verdict == Verdict::Block) r.verdict = Verdict::Block;
    return j.verdict != Verdict::Block;
  };
  // Bytes that went by before the transfer was known held the head: what
  // comes now is not it.
  if (len > 0 && offset > 0 && p.ftpcheckfilehead != 0 && !rec->judge.head_examined &&
      rec->judge.head_len == 0) {
    int reason = PKT_PASSED;
    RefuseUnseenHead(rec, rec->file_name, rec->name_len, first, second, rec->direction, PKT_HEAD_UNSEEN, &reason);
    return Inspection{Verdict::Block, reason};
  }
  const bool was_short = rec->short_head && rec->judge.head_len < kFileHeadBytes;
  if (!take(JudgeTransferData(rec->judge, kFtpTransfer, p, rec->ext, offset, payload, len)))
    return r;
  if (short_now) {
    rec->short_head = 1;
    if (!take(JudgeTransferShortHead(rec->judge, kFtpTransfer, p, rec->ext))) return r;
  }
  // A head judged short is judged again once its bytes are all there.
  if (was_short && rec->judge.head_len >= kFileHeadBytes && p.ftpcheckfilehead != 0 &&
      CheckFileHead(rec->ext, rec->judge.head, kFileHeadBytes) != 0) {
    rec->judge.refused = 1;
    WriteDataLog(rec, first, second, 1, FILE_HEAD_BLOCKED);
    return Inspection{Verdict::Block, PKT_FILE_HEAD};
  }
  if (conn.file_ended) return r;
  if (!ends) {
    // The rest may pass in the kernel unread, so the engine cannot tell the
    // file's end: no end entry, whether or not the kernel takes it.
    if (TransferSettled(*rec, p)) {
      FileHashUnseen(rec->judge.hash);
      conn.file_ended = true;
    }
    return r;
  }
  conn.file_ended = true;
  TransferJudgement end = JudgeTransferEnd(rec->judge, kFtpTransfer, p, rec->ext);
  if (!take(end)) return r;
  if (end.end_entry)
    WriteFileEndLog(&first, &second, reinterpret_cast<const unsigned char*>(rec->file_name),
                    rec->name_len, rec->code_type, rec->direction, FILE_PROTO_FTP,
                    rec->judge.hash);
  return r;
}

Verdict Ftp::FTP_CheckFileData(const unsigned char* payload, uint32_t len, uint32_t saddr,
                               uint32_t daddr, uint16_t sport, uint16_t dport, int* reason) {
  FTPFileDataInfo* rec = BindDataRecord(saddr, daddr, sport, dport);
  if (!rec) return Verdict::NoDecision;
  if (rec->judge.refused) return Verdict::Block;
  if (!rec->accepted) {
    *reason = PKT_PASSED;
    return Verdict::Pass;
  }
  if (!payload || len == 0) return Verdict::Pass;

  uint32_t first = rec->direction == DIR_DOWNLOAD ? daddr : saddr;
  uint32_t second = rec->direction == DIR_DOWNLOAD ? saddr : daddr;
  RuleStoreReader rules;
  bool head = !rec->judge.head_examined;
  TransferJudgement j = JudgeTransferChunk(rec->judge, kFtpTransfer, rules->g_OtherMonitorParam,
                                           rec->ext, payload, len, head);
  if (j.log != FileLogEntry::None) WriteDataLog(rec, first, second, j.log_action(), j.file_reason);
  if (j.packet_reason != kReasonKept) *reason = j.packet_reason;
  return j.verdict == Verdict::Block ? Verdict::Block : Verdict::Pass;
}

// ---- Commands and replies ---------------------------------------------------------------

int FTP_AnalyseCmdContent(const unsigned char* payload, uint32_t len, char* word, int size,
                          int* word_len) {
  if (word) std::memset(word, 0, static_cast<size_t>(size) + 1);
  if (word_len) *word_len = 0;
  if (!payload || len == 0 || !word || IsSeparator(payload[0])) return 0;
  uint32_t n = 0;
  while (n < len && !IsSeparator(payload[n])) ++n;
  std::memcpy(word, payload, std::min<uint32_t>(n, static_cast<uint32_t>(size)));
  if (word_len) *word_len = static_cast<int>(n);
  return static_cast<int>(n);
}

namespace {

// One command or reply the analyser reads; the arguments are those of
// Ftp::FTP_AnalyseCmd.
struct CmdArgs {
  const unsigned char* text;
  uint32_t len;
  const char* word;
  uint32_t s, d;
  uint16_t sp, dp;
  int* reason;
};

using CmdHandler = Verdict (*)(Ftp& ftp, const CmdArgs& a);

struct CmdRow {
  const char* word;
  size_t compared;  // 3 for reply codes, 4 for commands
  CmdHandler handler;
};

Verdict On226(Ftp& ftp, const CmdArgs& a) {
  ftp.FTP_RemoveFileInfoNode(a.s, a.d, a.sp, a.dp);
  return Verdict::NoDecision;
}
Verdict On227(Ftp& ftp, const CmdArgs& a) {
  int pos = 0;
  return ftp.FTP_AnalyseCmd_227(a.text, a.len, &pos, a.s, a.d, a.sp, a.dp, a.reason);
}
Verdict On229(Ftp& ftp, const CmdArgs& a) {
  int pos = 0;
  return ftp.FTP_AnalyseCmd_229(a.text, a.len, &pos, a.s, a.d, a.sp, a.dp, a.reason);
}
Verdict OnPort(Ftp& ftp, const CmdArgs& a) {
  return ftp.FTP_AnalyseCmd_Port(a.text, a.len, a.s, a.d, a.sp, a.dp);
}
Verdict OnTransfer(Ftp& ftp, const CmdArgs& a) {
  return ftp.FTP_AnalyseCmd_RETR_STOR_STOU(a.text, a.len, a.word, a.s, a.d, a.sp, a.dp, a.reason);
}
Verdict OnRest(Ftp& ftp, const CmdArgs& a) {
  ftp.FTP_AnalyseCmd_REST(a.text, a.len, a.s, a.d, a.sp, a.dp);
  return Verdict::NoDecision;  // the command itself is left to the server
}
Verdict OnOpts(Ftp& ftp, const CmdArgs& a) {
  return ftp.FTP_AnalyseCmd_opts(a.text, a.len, a.s, a.d, a.sp, a.dp);
}
Verdict On200(Ftp&, const CmdArgs&) { return Verdict::Pass; }
Verdict On500(Ftp& ftp, const CmdArgs& a) {
  return ftp.FTP_AnalyseCmd_500(a.text, a.len, a.s, a.d, a.sp, a.dp);
}
Verdict On501(Ftp& ftp, const CmdArgs& a) {
  return ftp.FTP_AnalyseCmd_501(a.text, a.len, a.s, a.d, a.sp, a.dp);
}
Verdict OnEprt(Ftp& ftp, const CmdArgs& a) {
  return ftp.FTP_AnalyseCmd_EPRT(a.text, a.len, a.s, a.d, a.sp, a.dp);
}
Verdict OnEpsv(Ftp& ftp, const CmdArgs& a) {
  return ftp.FTP_AnalyseCmd_EPSV(a.text, a.len, a.s, a.d, a.sp, a.dp);
}

// Checked in this order; the first row whose leading characters match, in
// any case (RFC 959), wins.
constexpr CmdRow kCmdTable[] = {
    {"226", 3, On226},  {"227", 3, On227},       {"229", 3, On229},
    {"PORT", 4, OnPort}, {"RETR", 4, OnTransfer}, {"STOR", 4, OnTransfer},
    {"STOU", 4, OnTransfer}, {"APPE", 4, OnTransfer}, {"REST", 4, OnRest},
    {"OPTS", 4, OnOpts},
    {"200", 3, On200},  {"500", 3, On500},       {"501", 3, On501},
    {"EPRT", 4, OnEprt}, {"EPSV", 4, OnEpsv},
};

}  // namespace

Verdict Ftp::FTP_AnalyseCmd(const unsigned char* text, uint32_t len, const char* word,
                            uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                            int* reason) {
  if (!word) return Verdict::NoDecision;
  int dummy = 0;
  if (!reason) reason = &dummy;
  for (const CmdRow& row : kCmdTable) {
    if (strncasecmp(word, row.word, row.compared) == 0)
      return row.handler(*this, CmdArgs{text, len, word, saddr, daddr, sport, dport, reason});
  }
  return Verdict::NoDecision;
}

int FTP_AnalyseCmdArg(const unsigned char* text, uint32_t len, char* arg, int* line_end,
                      int* arg_len) {
  if (!text || !arg || !line_end) return -1;
  std::memset(arg, 0, kFtpArgMax + 1);
  if (arg_len) *arg_len = 0;
  uint32_t end = 0;
  while (end < len && text[end] != '\r' && text[end] != '\n') ++end;
  *line_end = static_cast<int>(end);
  if (len == 0 || end == 0) return 0;
  uint32_t n = std::min<uint32_t>(end - 1, kFtpArgMax);
  std::memcpy(arg, text + 1, n);
  if (arg_len) *arg_len = static_cast<int>(n);
  return 0;
}

int FTP_AnalyseFileName(const unsigned char* text, uint32_t len, char* name, char* ext,
                        int* name_len, int code_type) {
  if (name_len) *name_len = 0;
  if (!text || len == 0 || !name || !ext) return 0;
  int end = 0, n = 0;
  FTP_AnalyseCmdArg(text, len, name, &end, &n);
  const int whole = n;
  std::memset(ext, 0, kFtpExtMax + 1);
  // The extension comes from the whole argument, not from the 255 bytes kept:
  // a long name must not hide the type of the file it names.
  const char* arg = reinterpret_cast<const char*>(text) + 1;
  size_t arg_len = end > 0 ? static_cast<size_t>(end) - 1 : 0;
  // The name ends at a NUL; bytes after it must not lend it another type.
  if (const void* nul = std::memchr(arg, 0, arg_len)) {
    arg_len = static_cast<size_t>(static_cast<const char*>(nul) - arg);
    n = std::min(n, static_cast<int>(arg_len));
  }
  const void* dot = arg_len > 0 ? memrchr(arg, '.', arg_len) : nullptr;
  if (dot) {
    const char* start = static_cast<const char*>(dot) + 1;
    size_t rest = static_cast<size_t>(arg + arg_len - start);
    size_t k = std::min<size_t>(rest, kFtpExtMax);
    size_t i = 0;
    while (i < k && start[i]) ++i;  // an embedded NUL ends the extension
    std::memcpy(ext, start, i);
  }
  Lowwer(ext);
  // A UTF-16 name holds a zero byte in every ASCII character: it ends at a
  // zero code unit. The type is still judged by the name up to the first zero
  // byte, as a server reading bytes would store it.
  if (code_type == NAME_CODE_UTF16LE) {
    n = whole;
    for (int i = 0; i + 1 < whole; i += 2) {
      if (name[i] == 0 && name[i + 1] == 0) {
        n = i;
        break;
      }
    }
  }
  if (name_len) *name_len = n;
  return 1;
}

// Whether a REST offset other than 0 waits for this transfer; it is used up.
bool Ftp::TakeRestart(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
  FtpSession* s = SessionOf(saddr, daddr, sport, dport, false);
  if (!s || !s->restart_pending) return false;
  s->restart_pending = false;
  return true;
}

Verdict Ftp::FTP_AnalyseCmd_RETR_STOR_STOU(const unsigned char* text, uint32_t len,
                                           const char* word, uint32_t saddr, uint32_t daddr,
                                           uint16_t sport, uint16_t dport, int* reason) {
  if (!text || len == 0 || !word) return Verdict::NoDecision;
  char name[kFtpArgMax + 1];
  char ext[kFtpExtMax + 1];
  int name_len = 0;
  FTPFileDataInfo* rec = FTP_FindFilePortInfoNode(saddr, daddr, sport, dport);
  FTP_AnalyseFileName(text, len, name, ext, &name_len, rec ? rec->code_type : 1);
  int direction = strncasecmp(word, "RETR", 4) == 0 ? DIR_DOWNLOAD : DIR_UPLOAD;
  if (rec) rec->direction = direction;

  bool resumed = TakeRestart(saddr, daddr, sport, dport);
  {
    RuleStoreReader rules;
    // The date is in the file's own name, not in the folders of a path argument.
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    TransferJudgement j = JudgeTransferName(rec ? &rec->judge : nullptr, kFtpTransfer,
                                            AnalyserRules(*rules), ext, base, Bytes(saddr),
                                            Bytes(daddr), direction);
    // FTP logs a refusal only for an announced data connection (rec is set).
    if (j.log != FileLogEntry::None)
      WriteFileTransLog(&saddr, &daddr, reinterpret_cast<const unsigned char*>(name), name_len,
                        rec->code_type, j.log_action(), direction, j.file_reason, FILE_PROTO_FTP);
    if (j.verdict == Verdict::Block) {
      *reason = j.packet_reason;
      return Verdict::Block;
    }
  }
  if (resumed && FTP_CheckFileRestart(rec, name, name_len, saddr, daddr, direction, reason) == Verdict::Block)
    return Verdict::Block;
  if (!rec) return Verdict::Block;  // the data connection was never announced
  if (rec->accepted) {
    *reason = PKT_FILE_TYPE;  // one file per announced data connection
    return Verdict::Block;
  }
  if (ext[0]) std::memcpy(rec->ext, ext, sizeof ext);
  std::memcpy(rec->file_name, name, sizeof name);
  rec->name_len = name_len;
  // An empty argument (STOU) still names a transfer whose data is checked.
  rec->accepted = 1;
  rec->judge.logged = 0;
  rec->direction = direction;
  return Verdict::Pass;
}

Verdict Ftp::FTP_CheckFileRestart(FTPFileDataInfo* rec, const char* name, int name_len, uint32_t saddr,
                                  uint32_t daddr, int direction, int* reason) {
  {
    RuleStoreReader rules;
    // Data that start inside the file never show its head. Every type's head
    // is checked (an executable's mark under any name), so any resumed
    // transfer is.
    if (rules->g_OtherMonitorParam.ftpcheckfilehead == 0) return Verdict::NoDecision;
  }
  return RefuseUnseenHead(rec, name, name_len, saddr, daddr, direction, PKT_RESUMED_TRANSFER,
                          reason);
}

Verdict Ftp::RefuseUnseenHead(FTPFileDataInfo* rec, const char* name, int name_len, uint32_t client,
                              uint32_t server, int direction, int32_t packet_reason,
                              int* reason) {
  // Logged once per announced data connection, as refusals at the name are.
  if (rec) {
    if (!rec->judge.logged)
      WriteFileTransLog(&client, &server, reinterpret_cast<const unsigned char*>(name), name_len,
                        rec->code_type, 1, direction, FILE_HEAD_BLOCKED, FILE_PROTO_FTP);
    rec->judge.logged = 1;
    rec->judge.refused = 1;
  }
  *reason = packet_reason;
  return Verdict::Block;
}

void Ftp::FTP_AnalyseCmd_REST(const unsigned char* text, uint32_t len, uint32_t saddr,
                              uint32_t daddr, uint16_t sport, uint16_t dport) {
  if (!text) return;
  char arg[kFtpArgMax + 1];
  int end = 0, n = 0;
  FTP_AnalyseCmdArg(text, len, arg, &end, &n);
  // Only an offset of 0 (any number of zeros) starts at the head; any other
  // marker, numeric or not, is a restart.
  if (n == 0) return;  // the server refuses a REST without marker
  bool zero = true;
  for (int i = 0; i < n; ++i)
    if (arg[i] != '0' && arg[i] != ' ') zero = false;
  if (FtpSession* s = SessionOf(saddr, daddr, sport, dport, !zero)) s->restart_pending = !zero;
}

Verdict Ftp::FTP_AnalyseCmd_Port(const unsigned char* text, uint32_t len, uint32_t saddr,
                                 uint32_t daddr, uint16_t sport, uint16_t dport) {
  char arg[kFtpArgMax + 1];
  int end = 0, n = 0;
  if (FTP_AnalyseCmdArg(text, len, arg, &end, &n) != 0) return Verdict::NoDecision;
  unsigned v[6];
  if (!ParseSixValues(arg, static_cast<size_t>(n), v)) {
    Malformed();
    return Verdict::NoDecision;
  }
  // The data connection is taken to join the same two hosts as the control one.
  return AnnounceDataPort(saddr, daddr, sport, dport, static_cast<uint16_t>(v[4] * 256 + v[5]));
}

Verdict Ftp::FTP_AnalyseCmd_227(const unsigned char* text, uint32_t len, int* pos,
                                uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                                int* reason) {
  uint32_t lp = 0, rp = 0;
  if (!ReplyParens(text, len, pos, &lp, &rp)) return Verdict::NoDecision;
  unsigned v[6];
  if (!ParseSixValues(reinterpret_cast<const char*>(text) + lp + 1, rp - lp - 1, v)) {
    Malformed();
    return Verdict::NoDecision;
  }
  return AnnouncePassive(saddr, daddr, sport, dport, static_cast<uint16_t>(v[4] * 256 + v[5]),
                         reason);
}

Verdict Ftp::FTP_AnalyseCmd_229(const unsigned char* text, uint32_t len, int* pos,
                                uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                                int* reason) {
  uint32_t lp = 0, rp = 0;
  if (!ReplyParens(text, len, pos, &lp, &rp)) return Verdict::NoDecision;
  if (rp - lp - 1 <= 5) return Verdict::NoDecision;
  // "(|||port|)": the port runs from the fourth character after '(' to the
  // second before ')'.
  uint32_t from = lp + 4, to = rp - 2;
  uint32_t n = to - from + 1;
  if (n > 10) {
    Malformed();
    return Verdict::NoDecision;
  }
  char digits[11] = {};
  std::memcpy(digits, text + from, n);
  char* stop = nullptr;
  errno = 0;
  unsigned long port = std::strtoul(digits, &stop, 0);
  if (stop == digits || errno != 0 || port > 65535) {
    Malformed();
    return Verdict::NoDecision;
  }
  return AnnouncePassive(saddr, daddr, sport, dport, static_cast<uint16_t>(port), reason);
}

Verdict Ftp::FTP_AnalyseCmd_opts(const unsigned char* text, uint32_t len, uint32_t saddr,
                                 uint32_t daddr, uint16_t sport, uint16_t dport) {
  if (!text) return Verdict::Pass;
  char arg[kFtpArgMax + 1];
  LowerArg(text, len, arg);
  int code = 1;
  if (Contains(arg, "utf8 on")) code = NAME_CODE_UTF8;
  else if (Contains(arg, "unicode on")) code = NAME_CODE_UTF16LE;
  if (FtpSession* s = SessionOf(saddr, daddr, sport, dport, true)) s->code_type = code;
  return Verdict::Pass;
}

Verdict Ftp::FTP_AnalyseCmd_500(const unsigned char* text, uint32_t len, uint32_t saddr,
                                uint32_t daddr, uint16_t sport, uint16_t dport) {
  static const char* const kRefusals[] = {"opts utf8 on", "opts unicode on", nullptr};
  if (!text) return Verdict::Pass;
  return SetCodeType(text, len, saddr, daddr, sport, dport, kRefusals);
}

Verdict Ftp::FTP_AnalyseCmd_501(const unsigned char* text, uint32_t len, uint32_t saddr,
                                uint32_t daddr, uint16_t sport, uint16_t dport) {
  static const char* const kRefusals[] = {"utf8 on", "unicode on", nullptr};
  if (!text) return Verdict::Pass;
  return SetCodeType(text, len, saddr, daddr, sport, dport, kRefusals);
}

Verdict Ftp::FTP_AnalyseCmd_EPRT(const unsigned char*, uint32_t, uint32_t saddr, uint32_t daddr,
                                 uint16_t sport, uint16_t dport) {
  DebugNotice("EPRT", saddr, daddr, sport, dport);
  return Verdict::Pass;
}

Verdict Ftp::FTP_AnalyseCmd_EPSV(const unsigned char*, uint32_t, uint32_t saddr, uint32_t daddr,
                                 uint16_t sport, uint16_t dport) {
  DebugNotice("EPSV", saddr, daddr, sport, dport);
  return Verdict::Pass;
}

// ---- Control connection records ---------------------------------------------------------

FTPConInfo* Ftp::FTP_AddOneConInfo(uint32_t addr_a, uint32_t addr_b, uint16_t port_a,
                                   uint16_t port_b, int code_type) {
  int64_t now = GetCurrentSecTime();
  if (FTPConInfo* rec = FTP_FindConInfo(addr_a, addr_b, port_a, port_b)) {
    rec->session.code_type = code_type;
    TouchCon(rec, now);
    return rec;
  }
  FTP_RemoveOvertimeConInfo();
  auto* rec = new (std::nothrow) FTPConInfo;
  if (!rec) return nullptr;  // memory short: the code type is not recorded
  FtpTables& t = Tables();
  rec->addr_a = addr_a;
  rec->addr_b = addr_b;
  rec->port_a = port_a;
  rec->port_b = port_b;
  rec->session.code_type = code_type;
  rec->last_activity = now;
  rec->ctl_bucket = CtlBucket(addr_a, addr_b, port_a, port_b);
  t.con_order.push_back(rec);
  TouchRecord(t.con_lru, t.con_unordered, rec, now, ConTime);
  t.con_by_ctl.insert(rec->ctl_bucket, rec);
  return rec;
}

FTPConInfo* Ftp::FTP_FindConInfo(uint32_t addr1, uint32_t addr2, uint16_t port1,
                                 uint16_t port2) const {
  for (FTPConInfo* r = Tables().con_by_ctl.first(CtlBucket(addr1, addr2, port1, port2)); r;
       r = FtpTables::ConByCtl::next(r)) {
    if (SamePair(r->addr_a, r->addr_b, addr1, addr2) && SamePorts(r->port_a, r->port_b, port1, port2))
      return r;
  }
  return nullptr;
}

int Ftp::FTP_RemoveConByNode(FTPConInfo* rec) {
  if (!rec || !FtpTables::ConOrder::linked(rec)) return -1;
  // Copied first: unlinking frees the record.
  const uint32_t addr_a = rec->addr_a, addr_b = rec->addr_b;
  const unsigned char* a = Bytes(addr_a);
  const unsigned char* b = Bytes(addr_b);
  int port_a = rec->port_a, port_b = rec->port_b;
  Tables().UnlinkCon(rec);
  std::fprintf(stderr, "[Remove FTP Con] remain=%d,%d-%d-%d-%d(%d),%d-%d-%d-%d(%d)\n",
               ConCount(), a[0], a[1], a[2], a[3], port_a, b[0], b[1], b[2], b[3], port_b);
  return 0;
}

int Ftp::FTP_RemoveOvertimeConInfo() {
  FtpTables& t = Tables();
  SweepStale<FtpTables::ConLru, FTPConInfo>(t.con_lru, t.con_unordered, GetCurrentSecTime(),
                                            kFtpStaleSeconds, ConTime,
                                            [&t](FTPConInfo* r) { t.UnlinkCon(r); });
  return 0;
}

// ---- Data connection records --------------------------------------------------------------

FTPFileDataInfo* Ftp::FTP_AddOneDataPortInfo(uint32_t client, uint32_t server,
                                             uint16_t client_port, uint16_t server_port,
                                             uint16_t data_port) {
  FTP_AutoCleanOverTimeFileInfo();
  // The limit holds over all threads.
  if (data_total_->load(std::memory_order_relaxed) > kFtpMaxDataRecords - 1) return nullptr;
  auto* rec = new (std::nothrow) FTPFileDataInfo;
  if (!rec) return nullptr;
  FtpTables& t = Tables();
  t.Counted();
  int64_t now = GetCurrentSecTime();
  rec->client_addr = client;
  rec->server_addr = server;
  rec->client_port = client_port;
  rec->server_port = server_port;
  rec->data_port = data_port;
  rec->last_activity = now;
  const FtpSession* session = SessionOf(client, server, client_port, server_port, false);
  rec->code_type = session ? session->code_type : 1;
  rec->seq = t.next_seq++;
  rec->data_bucket = DataBucket(client, server, data_port);
  rec->ctl_bucket = CtlBucket(client, server, client_port, server_port);
  rec->ctl_data_bucket = CtlDataBucket(client, server, client_port, server_port, data_port);
  t.data_order.push_back(rec);
  TouchRecord(t.data_lru, t.data_unordered, rec, now, DataTime);
  t.data_by_data.insert(rec->data_bucket, rec);
  t.data_by_ctl.insert(rec->ctl_bucket, rec);
  t.data_by_ctl_data.insert(rec->ctl_data_bucket, rec);
  return rec;
}

int Ftp::FTP_IfDataPortInfoExist(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2,
                                 uint16_t data_port) const {
  for (FTPFileDataInfo* r =
           Tables().data_by_ctl_data.first(CtlDataBucket(addr1, addr2, port1, port2, data_port));
       r; r = FtpTables::DataByCtlData::next(r)) {
    if (r->data_port == data_port && SamePair(r->client_addr, r->server_addr, addr1, addr2) &&
        SamePorts(r->client_port, r->server_port, port1, port2))
      return 1;
  }
  return 0;
}

// The record of the connection on `port` whose other end is `other_port`:
// the one that connection took, else the latest announcement no connection
// took yet. A record taken by another connection (a finished or refused
// transfer's) never answers for a later one.
FTPFileDataInfo* Ftp::FirstByDataPort(const FtpTables& t, uint32_t a1, uint32_t a2,
                                      uint16_t port, uint16_t other_port) {
  FTPFileDataInfo* best = nullptr;
  for (FTPFileDataInfo* r = t.data_by_data.first(DataBucket(a1, a2, port)); r;
       r = FtpTables::DataByData::next(r)) {
    if (r->data_port != port || !SamePair(r->client_addr, r->server_addr, a1, a2)) continue;
    if (r->peer_port == other_port) return r;
    if (r->peer_port == 0 && (best == nullptr || r->seq > best->seq)) best = r;
  }
  return best;
}

FTPFileDataInfo* Ftp::FTP_FindFileDataPortInfoNode(uint32_t addr1, uint32_t addr2,
                                                   uint16_t port1, uint16_t port2) const {
  const FtpTables& t = Tables();
  if (t.data_order.count() == 0) return nullptr;  // most TCP packets ask, few find
  FTPFileDataInfo* a = FirstByDataPort(t, addr1, addr2, port1, port2);
  FTPFileDataInfo* b = port2 == port1 ? nullptr : FirstByDataPort(t, addr1, addr2, port2, port1);
  if (!a) return b;
  if (!b) return a;
  return a->seq < b->seq ? a : b;
}

FTPFileDataInfo* Ftp::FTP_FindFilePortInfoNode(uint32_t addr1, uint32_t addr2, uint16_t port1,
                                               uint16_t port2) const {
  for (FTPFileDataInfo* r = Tables().data_by_ctl.first(CtlBucket(addr1, addr2, port1, port2)); r;
       r = FtpTables::DataByCtl::next(r)) {
    if (SamePair(r->client_addr, r->server_addr, addr1, addr2) &&
        SamePorts(r->client_port, r->server_port, port1, port2))
      return r;
  }
  return nullptr;
}

int Ftp::FTP_RemoveFileInfoNode(uint32_t addr1, uint32_t addr2, uint16_t port1, uint16_t port2) {
  FTPFileDataInfo* rec = FTP_FindFilePortInfoNode(addr1, addr2, port1, port2);
  if (!rec) return -1;
  Tables().UnlinkData(rec);
  return 0;
}

int Ftp::FTP_AutoCleanOverTimeFileInfo() {
  Tables().SweepData(GetCurrentSecTime());
  return 0;
}

// ---- The analyser table's instance ----------------------------------------------------------

Ftp& FtpAnalyser() {
  // Never destroyed: its destructor would reach for the exiting thread's
  // tables, which go before static objects do.
  static Ftp* const analyser = new Ftp;
  return *analyser;
}
