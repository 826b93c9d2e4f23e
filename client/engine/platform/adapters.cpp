/*
 * Walks the system's address list once, keeps the IPv4 entries whose interface passes the sysfs
 * test in Counts, and returns them as text plus octets. A failed address query gives an empty
 * list, the same result as a machine with no matching interface.
 */
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>
#include <memory>
#include <system_error>

namespace hadlex {
namespace {

// Ethernet (ARPHRD_ETHER) or a wireless interface.
bool Counts(const std::filesystem::path& sysNet, const std::string& name) {
  std::error_code ec;
  if (std::filesystem::exists(sysNet / name / "wireless", ec)) return true;
  std::ifstream in(sysNet / name / "type");
  int type = -1;
  return (in >> type) && type == 1;
}

}  // namespace

std::array<uint8_t, 4> SplitOctets(const std::string& dotted) {
  std::array<uint8_t, 4> out{};
  size_t part = 0, value = 0;
  for (char c : dotted) {
    if (c == '.') {
      if (part < 4) out[part] = static_cast<uint8_t>(value);
      ++part;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<size_t>(c - '0');
      // The clamp keeps a long run of digits from overflowing value.
      if (value > 0xFFFF) value = 0xFFFF;
    }
  }
  if (part < 4) out[part] = static_cast<uint8_t>(value);
  return out;
}

std::vector<AdapterAddress> ListAdapters(const std::filesystem::path& sysNet) {
  std::vector<AdapterAddress> out;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return out;
  // Frees the whole list on return.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);
  for (ifaddrs* a = raw; a; a = a->ifa_next) {
    // Entries can lack an address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (!Counts(sysNet, a->ifa_name)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    AdapterAddress e;
    e.description = a->ifa_name;
    e.address = text;
    e.octets = SplitOctets(e.address);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace hadlex
