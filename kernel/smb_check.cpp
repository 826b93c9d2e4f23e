#include "smb_check.h"

#include <cstring>

#include "analyser.h"
#include "smb1_check.h"
#include "smb2_check.h"
#include "zel_codes.h"

namespace {

constexpr uint32_t kNetBIOSHeaderSize = 4;
constexpr unsigned char kSMB1Signature[4] = {0xFF, 'S', 'M', 'B'};
constexpr unsigned char kSMB2Signature[4] = {0xFE, 'S', 'M', 'B'};

}  // namespace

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

int CheckSMBProtocol(const unsigned char* payload, uint32_t len, const struct tcphdr*,
                     uint32_t saddr, uint32_t daddr, int* reason) {
  int ignored = 0;
  if (!reason) reason = &ignored;
  *reason = PKT_PASSED;
  if (!payload || len < 8 || Process_NETBIOSHead(payload, len) != 0) return kSMBNoDecision;
  const unsigned char* msg = payload + kNetBIOSHeaderSize;
  uint32_t msg_len = len - kNetBIOSHeaderSize;
  int version = 0;
  if (Process_SMBVersion(msg, msg_len, &version) != 0) return kSMBNoDecision;
  if (version == 1) return CheckSMB1(msg, msg_len, saddr, daddr, reason);
  return CheckSMB2(msg, msg_len, saddr, daddr, reason);
}

namespace {

class Smb final : public Analyser {
 public:
  const char* Name() const override { return "NETBIOS_SMB/TCP"; }
  std::span<const uint16_t> Ports() const override {
    static constexpr uint16_t kPorts[] = {139, 445};
    return kPorts;
  }
  Inspection Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                     const RuleStore&) override {
    Inspection r;
    r.verdict = VerdictOfCode(CheckSMBProtocol(payload, len, f.tcp, f.saddr, f.daddr, &r.reason));
    return r;
  }
  void Reset() override { UnInitSMB(); }
};

}  // namespace

Analyser& SmbAnalyser() {
  static Smb analyser;
  return analyser;
}

int UnInitSMB() {
  ClearSMBFileData();
  ClearSMB2FileData();
  return 0;
}
