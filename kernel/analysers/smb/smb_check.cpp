#include "smb_check.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "analyser.h"
#include "event_log.h"
#include "tcp_stream.h"
#include "unjudged_policy.h"
#include "zel_codes.h"

namespace {

constexpr uint32_t kNetBIOSHeaderSize = 4;
constexpr unsigned char kSMB1Signature[4] = {0xFF, 'S', 'M', 'B'};
constexpr unsigned char kSMB2Signature[4] = {0xFE, 'S', 'M', 'B'};
// The transform header of a message sealed by SMB3 encryption.
constexpr unsigned char kSealedSignature[4] = {0xFD, 'S', 'M', 'B'};
// The file log needs a name; a sealed session shows none.
constexpr char kSealedName[] = "(sealed SMB3 session)";

bool IsSMBServerPort(uint16_t port) { return port == 445 || port == 139; }

// 1 refused, 0 passed where allowed; reason 20 either way. Logged once: by
// the connection's own mark when it is followed, else by the thread's ring.
Verdict JudgeSealed(SmbStream* conn, SealedSessions& sealed, uint32_t saddr, uint32_t daddr,
                    uint16_t sport, uint16_t dport, int* reason) {
  // The server is the end on an SMB port (else the lower port): what travels
  // to it is an upload.
  bool to_server = IsSMBServerPort(dport) || (!IsSMBServerPort(sport) && dport < sport);
  uint32_t client = to_server ? saddr : daddr, server = to_server ? daddr : saddr;
  uint16_t client_port = to_server ? sport : dport, server_port = to_server ? dport : sport;
  bool allow = GetUnjudgedPolicy().allow_sealed_smb;
  const bool first = conn != nullptr ? !std::exchange(conn->sealed_logged, true)
                                     : sealed.FirstTime(client, server, client_port, server_port);
  if (first)
    WriteFileTransLog(&client, &server, reinterpret_cast<const unsigned char*>(kSealedName),
                      static_cast<int>(sizeof kSealedName - 1), kSMBString8Bit, allow ? 0 : 1,
                      to_server ? DIR_UPLOAD : DIR_DOWNLOAD, FILE_HEAD_BLOCKED, FILE_PROTO_SMB);
  *reason = PKT_SEALED_SMB;
  return allow ? Verdict::Pass : Verdict::Block;
}

// The SMB version whose signature begins the message: 1, 2, or 0 for none.
int SMBVersion(const unsigned char* msg, uint32_t len) {
  if (len < sizeof kSMB1Signature) return 0;
  if (std::memcmp(msg, kSMB1Signature, sizeof kSMB1Signature) == 0) return 1;
  if (std::memcmp(msg, kSMB2Signature, sizeof kSMB2Signature) == 0) return 2;
  return 0;
}

}  // namespace

std::span<const uint16_t> Smb::Ports() const {
  static constexpr uint16_t kPorts[] = {139, 445};
  return kPorts;
}

Inspection Smb::Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                        const RuleStore&) {
  if (auto* stream = dynamic_cast<SmbStream*>(f.conn)) return InspectStream(payload, len, f, *stream);
  Inspection r;
  r.verdict = Check(payload, len, f.saddr, f.daddr, &r.reason, f.tcp);
  return r;
}

namespace {

using Side = SmbStream::Side;

// The session header's message length (the direct-TCP form's 24 bits; a
// NetBIOS session's 17 have zero flag bits above them).
uint32_t SessionLength(const std::vector<unsigned char>& u) {
  return static_cast<uint32_t>(u[1]) << 16 | static_cast<uint32_t>(u[2]) << 8 | u[3];
}
// Session message, or one of the session service's own packets.
bool KnownSessionType(unsigned char type) { return type == 0x00 || (type >= 0x81 && type <= 0x85); }
bool SignatureAt(const std::vector<unsigned char>& u) {
  return u.size() >= 8 && (u[4] == 0xFF || u[4] == 0xFE || u[4] == 0xFD) && u[5] == 'S' &&
         u[6] == 'M' && u[7] == 'B';
}

// The rest of a refused message is refused as it comes.
void RefuseRest(Side& d) {
  d.mode = SmbStream::Mode::Refused;
  d.refused_reason = PKT_ALREADY_REFUSED;
}

void StartUnit(Side& d) {
  d.mode = SmbStream::Mode::Unit;
  d.unit.clear();
  d.total = 0;
  d.left = 0;
  d.data_at = 0;
  d.data_done = 0;
}

enum class Gathered { More, Whole, Lost, TooLarge };

// Adds bytes to the message being gathered until its judged part is here.
Gathered GatherUnit(Side& d, const unsigned char*& p, uint32_t& len) {
  for (;;) {
    const uint32_t have = static_cast<uint32_t>(d.unit.size());
    uint32_t want = 4;
    if (have >= 4) {
      if (d.total == 0) {
        if (!KnownSessionType(d.unit[0])) return Gathered::Lost;
        d.total = 4 + SessionLength(d.unit);
        if (d.unit[0] != 0) return Gathered::Whole;  // skipped by its length
      }
      if (have >= 8 && !SignatureAt(d.unit)) return Gathered::Lost;
      want = SMBUnitNeeds(d.unit.data(), have, d.total, &d.data_at);
      if (want > kSMBUnitMax) return Gathered::TooLarge;
    }
    if (want <= have) return Gathered::Whole;
    if (len == 0) return Gathered::More;
    uint32_t take = std::min(len, want - have);
    d.unit.insert(d.unit.end(), p, p + take);
    p += take;
    len -= take;
  }
}

// A Pass (with its entry) outweighs no decision; the first refusal ends the segment.
void Merge(Inspection& into, const Inspection& r) {
  if (into.verdict == Verdict::Block) return;
  if (r.verdict != Verdict::NoDecision || into.verdict == Verdict::NoDecision) {
    into.verdict = r.verdict;
    into.reason = r.reason;
  }
}

}  // namespace

Inspection Smb::InspectStream(const unsigned char* p, uint32_t len, const Flow& f,
                              SmbStream& stream) {
  Side& d = stream.side[f.side];
  const uint32_t end_seq = f.seq + len;
  Inspection out;
  // After a refusal the segment's bytes are still framed (judged no more),
  // so the stream is read on at the right place beyond the refused segment.
  bool refused = false;
  if (f.unseen > 0) {
    // The kernel passed data of a message being skipped.
    if (d.mode != SmbStream::Mode::Skip || f.unseen > d.left) return {Verdict::Block, PKT_STREAM_GAP};
    d.left -= f.unseen;
    if (d.left == 0) StartUnit(d);
  }
  while (len > 0) {
    if (d.mode != SmbStream::Mode::Unit) {
      uint32_t n = std::min(len, d.left);
      if (d.mode == SmbStream::Mode::Refused) {
        Merge(out, {Verdict::Block, d.refused_reason});
        refused = true;
      } else if (d.mode == SmbStream::Mode::Data && !refused) {
        Inspection r = JudgeData(d, p, n, f);
        refused = r.verdict == Verdict::Block;
        Merge(out, r);
      }
      p += n;
      len -= n;
      d.left -= n;
      if (d.left == 0) StartUnit(d);
      continue;
    }
    switch (GatherUnit(d, p, len)) {
      case Gathered::More: return out;
      case Gathered::Lost:
        // Not a session message where one must begin (a connection taken
        // up in its middle): the next segment is tried as a beginning.
        StartUnit(d);
        return out;
      case Gathered::TooLarge: StartUnit(d); return {Verdict::Block, PKT_STREAM_LIMIT};
      case Gathered::Whole: break;
    }
    Inspection r = JudgeUnit(d, f, !refused);
    refused = refused || r.verdict == Verdict::Block;
    Merge(out, r);
  }
  if (refused) return out;
  if (d.mode == SmbStream::Mode::Skip && d.left > 0) {
    out.window = true;
    out.pass_until = end_seq + d.left;
  }
  return out;
}

// A gathered message judged; what is left of it is read on (Data) when its
// transfer still reads its data, else skipped.
Inspection Smb::JudgeUnit(SmbStream::Side& d, const Flow& f, bool judge) {
  Inspection r;
  bool more = false;
  const uint32_t have = static_cast<uint32_t>(d.unit.size());
  const uint32_t rest = d.total - have;
  if (judge && d.unit[0] == 0)
    r.verdict = Check(d.unit.data(), have, f.saddr, f.daddr, &r.reason, f.tcp, {0, &more, rest},
                      f.conn);
  if (rest == 0) {
    StartUnit(d);
    return r;
  }
  d.left = rest;
  if (r.verdict == Verdict::Block) {
    RefuseRest(d);
    d.unit.clear();
  } else if (more && d.data_at > 0 && d.data_at <= have) {
    d.mode = SmbStream::Mode::Data;
    d.data_done = have - d.data_at;
    d.unit.resize(d.data_at);  // the message's header, to judge further data under
  } else {
    d.mode = SmbStream::Mode::Skip;
    d.unit.clear();
  }
  return r;
}

// Further data of a write or read whose transfer still reads them.
Inspection Smb::JudgeData(SmbStream::Side& d, const unsigned char* p, uint32_t n, const Flow& f) {
  thread_local std::vector<unsigned char> piece;
  piece.assign(d.unit.begin(), d.unit.end());
  piece.insert(piece.end(), p, p + n);
  Inspection r;
  bool more = false;
  r.verdict = Check(piece.data(), static_cast<uint32_t>(piece.size()), f.saddr, f.daddr,
                    &r.reason, f.tcp, {d.data_done, &more, d.left - n}, f.conn);
  d.data_done += n;
  if (r.verdict == Verdict::Block) {
    RefuseRest(d);
  } else if (!more) {
    d.mode = SmbStream::Mode::Skip;
  }
  return r;
}

// A session message (type 0) whose message starts with an SMB signature of
// any version, sealed included.
bool Smb::ProbesContent(const unsigned char* p, uint32_t len) const {
  if (!p || len < kNetBIOSHeaderSize + 4 || p[0] != 0) return false;
  const unsigned char* msg = p + kNetBIOSHeaderSize;
  return (msg[0] == 0xFF || msg[0] == 0xFE || msg[0] == 0xFD) && msg[1] == 'S' &&
         msg[2] == 'M' && msg[3] == 'B';
}

SmbSessions& Smb::Sessions() { return *ThreadStateOf<SmbSessions>(*this); }

void Smb::Reset() {
  SmbSessions& s = Sessions();
  s.smb1.Clear();
  s.smb2.Clear();
  s.sealed = SealedSessions{};
}

Verdict Smb::Check(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                   int* reason, const struct tcphdr* tcp, SMBChunkPlace place,
                   ConnectionState* conn) {
  int ignored = 0;
  if (!reason) reason = &ignored;
  *reason = PKT_PASSED;
  if (!payload || len < 8) return Verdict::NoDecision;
  const unsigned char* msg = payload + kNetBIOSHeaderSize;
  uint32_t msg_len = len - kNetBIOSHeaderSize;
  if (std::memcmp(msg, kSealedSignature, sizeof kSealedSignature) == 0) {
    const unsigned char* th = reinterpret_cast<const unsigned char*>(tcp);
    uint16_t sport = th ? static_cast<uint16_t>(th[0] << 8 | th[1]) : 0;
    uint16_t dport = th ? static_cast<uint16_t>(th[2] << 8 | th[3]) : 0;
    return JudgeSealed(dynamic_cast<SmbStream*>(conn), Sessions().sealed, saddr, daddr, sport,
                       dport, reason);
  }
  int version = SMBVersion(msg, msg_len);
  if (version == 0) return Verdict::NoDecision;
  if (version == 1) return CheckSMB1(Sessions().smb1, msg, msg_len, saddr, daddr, reason, place);
  return CheckSMB2(Sessions().smb2, msg, msg_len, saddr, daddr, reason, place);
}

Smb& SmbAnalyser() {
  static Smb analyser;
  return analyser;
}
