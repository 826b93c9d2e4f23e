/*
 * Routes one TCP payload to the SMB checker that can read it. Smb::Check drops the 4-byte session
 * header and goes by the four signature bytes: 0xFD messages are decided by policy alone, 0xFF and
 * 0xFE ones go to CheckSMB1 or CheckSMB2 with the matching transfer table, and other payloads get
 * no decision. Inspect and CheckSMBProtocol both end in Check, the latter on the shared instance
 * from SmbAnalyser. Each table has its own lock, while the list of logged sealed connections is
 * one per process, so Reset on one Smb empties it for other instances too.
 */
#include "smb_check.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "analyser.h"
#include "event_log.h"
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

// Sealed connections already logged, so that one session gives one row
// however many of its messages are refused. Small and overwritten in turn:
// a session seen again after many others only logs again.
class SealedSessions {
 public:
  // True the first time the connection is seen.
  bool FirstTime(uint32_t client, uint32_t server, uint16_t client_port, uint16_t server_port) {
    std::lock_guard<std::mutex> g(lock_);
    Key k{client, server, client_port, server_port};
    for (const Key& e : keys_)
      if (e == k) return false;
    // The slot index wraps at kKept: the 65th new connection has next_ = 64, lands in slot 0 and
    // pushes out the oldest entry.
    keys_[next_++ % kKept] = k;
    return true;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    for (Key& e : keys_) e = Key{};
  }

 private:
  struct Key {
    uint32_t client = 0, server = 0;
    uint16_t client_port = 0, server_port = 0;
    bool operator==(const Key&) const = default;
  };
  static constexpr size_t kKept = 64;
  std::mutex lock_;
  Key keys_[kKept];
  size_t next_ = 0;
};

SealedSessions& Sealed() {
  static SealedSessions s;
  return s;
}

}  // namespace

int CheckSealedSMB(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, int* reason) {
  // The server is the end on an SMB port (else the lower port): what travels
  // to it is an upload.
  bool to_server = IsSMBServerPort(dport) || (!IsSMBServerPort(sport) && dport < sport);
  // Both directions must give the same key. A request from port 50000 to 445 has to_server true
  // and keeps the order; the reply from 445 to 50000 swaps addresses and ports, so FirstTime meets
  // the same four values.
  uint32_t client = to_server ? saddr : daddr, server = to_server ? daddr : saddr;
  uint16_t client_port = to_server ? sport : dport, server_port = to_server ? dport : sport;
  bool allow = GetUnjudgedPolicy().allow_sealed_smb;
  if (Sealed().FirstTime(client, server, client_port, server_port))
    WriteFileTransLog(&client, &server, reinterpret_cast<const unsigned char*>(kSealedName),
                      static_cast<int>(sizeof kSealedName - 1), kSMBString8Bit, allow ? 0 : 1,
                      to_server ? DIR_UPLOAD : DIR_DOWNLOAD, FILE_HEAD_BLOCKED, FILE_PROTO_SMB);
  *reason = PKT_SEALED_SMB;
  return allow ? 0 : 1;
}

int Process_NETBIOSHead(const unsigned char* payload, uint32_t len) {
  return (payload && len >= kNetBIOSHeaderSize) ? 0 : -1;
}

int Process_SMBVersion(const unsigned char* msg, uint32_t len, int* version) {
  if (!msg || len < sizeof kSMB1Signature) return -1;
  if (std::memcmp(msg, kSMB1Signature, sizeof kSMB1Signature) == 0) {
    *version = 1;
    return 0;
  }
  if (std::memcmp(msg, kSMB2Signature, sizeof kSMB2Signature) == 0) {
    *version = 2;
    return 0;
  }
  return -1;
}

bool SMB_ProbeContent(const unsigned char* p, uint32_t len) {
  // A session message (type 0) whose message starts with an SMB signature of
  // any version, sealed included.
  if (!p || len < kNetBIOSHeaderSize + 4 || p[0] != 0) return false;
  const unsigned char* msg = p + kNetBIOSHeaderSize;
  return (msg[0] == 0xFF || msg[0] == 0xFE || msg[0] == 0xFD) && msg[1] == 'S' &&
         msg[2] == 'M' && msg[3] == 'B';
}

int CheckSMBProtocol(const unsigned char* payload, uint32_t len, const struct tcphdr* tcp,
                     uint32_t saddr, uint32_t daddr, int* reason) {
  return VerdictCode(SmbAnalyser().Check(payload, len, saddr, daddr, reason, tcp));
}

int UnInitSMB() {
  SmbAnalyser().Reset();
  return 0;
}

std::span<const uint16_t> Smb::Ports() const {
  // Static, because the returned span only points at the array and must outlive the call.
  static constexpr uint16_t kPorts[] = {139, 445};
  return kPorts;
}

Inspection Smb::Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                        const RuleStore&) {
  Inspection r;
  r.verdict = Check(payload, len, f.saddr, f.daddr, &r.reason, f.tcp);
  return r;
}

bool Smb::ProbesContent(const unsigned char* payload, uint32_t len) const {
  return SMB_ProbeContent(payload, len);
}

void Smb::Reset() {
  Sealed().Clear();
  {
    // The inner scope releases the SMB1 lock before the SMB2 lock is taken, so the two are not
    // held together. SMBTrackTable::Clear takes no lock itself and relies on the caller's.
    std::unique_lock<std::shared_mutex> lock(smb1.lock);
    smb1.Clear();
  }
  std::unique_lock<std::shared_mutex> lock(smb2.lock);
  smb2.Clear();
}

Verdict Smb::Check(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                   int* reason, const struct tcphdr* tcp) {
  int ignored = 0;
  // Later code writes through reason without testing it, so a null one is pointed at a local.
  if (!reason) reason = &ignored;
  *reason = PKT_PASSED;
  // Eight bytes are the session header plus one signature; the memcmp for the sealed signature
  // below relies on this minimum.
  if (!payload || len < 8 || Process_NETBIOSHead(payload, len) != 0) return Verdict::NoDecision;
  const unsigned char* msg = payload + kNetBIOSHeaderSize;
  uint32_t msg_len = len - kNetBIOSHeaderSize;
  // Tested before Process_SMBVersion, which knows only the 0xFF and 0xFE signatures and would turn
  // a sealed message into NoDecision.
  if (std::memcmp(msg, kSealedSignature, sizeof kSealedSignature) == 0) {
    const unsigned char* th = reinterpret_cast<const unsigned char*>(tcp);
    // The ports are the first four bytes of the TCP header, high byte first: 0x01 0xBD gives 445,
    // the host order CheckSealedSMB expects.
    uint16_t sport = th ? static_cast<uint16_t>(th[0] << 8 | th[1]) : 0;
    uint16_t dport = th ? static_cast<uint16_t>(th[2] << 8 | th[3]) : 0;
    return VerdictOfCode(CheckSealedSMB(saddr, daddr, sport, dport, reason));
  }
  int version = 0;
  if (Process_SMBVersion(msg, msg_len, &version) != 0) return Verdict::NoDecision;
  if (version == 1) return CheckSMB1(smb1, msg, msg_len, saddr, daddr, reason);
  return CheckSMB2(smb2, msg, msg_len, saddr, daddr, reason);
}

Smb& SmbAnalyser() {
  static Smb analyser;
  return analyser;
}
