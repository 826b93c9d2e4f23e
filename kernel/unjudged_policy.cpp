#include "unjudged_policy.h"

#include <atomic>
#include <cstdint>

namespace {

// One word, read on the packet path without a lock.
std::atomic<uint32_t> g_Policy{0};

constexpr uint32_t kSealedSmb = 1, kFtpTls = 2, kIpv6 = 4, kOtherPorts = 8;

}  // namespace

void SetUnjudgedPolicy(const UnjudgedPolicy& p) {
  uint32_t bits = (p.allow_sealed_smb ? kSealedSmb : 0) | (p.allow_ftp_tls ? kFtpTls : 0) |
                  (p.allow_ipv6 ? kIpv6 : 0) | (p.allow_other_ports ? kOtherPorts : 0);
  g_Policy.store(bits, std::memory_order_relaxed);
}

UnjudgedPolicy GetUnjudgedPolicy() {
  uint32_t bits = g_Policy.load(std::memory_order_relaxed);
  UnjudgedPolicy p;
  p.allow_sealed_smb = bits & kSealedSmb;
  p.allow_ftp_tls = bits & kFtpTls;
  p.allow_ipv6 = bits & kIpv6;
  p.allow_other_ports = bits & kOtherPorts;
  return p;
}
