// Local network adapters that count for the gateway: Ethernet and wireless
// interfaces with their IPv4 addresses, in the system's order.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hadlex {

struct AdapterAddress {
  std::string description;  // the interface name
  std::string address;      // dotted IPv4 text
  std::array<uint8_t, 4> octets{};
};

// Every IPv4 address of an interface whose sysfs type is 1 (Ethernet) or that
// has a "wireless" entry. sysNet is the sysfs folder of interfaces.
std::vector<AdapterAddress> ListAdapters(const std::filesystem::path& sysNet = "/sys/class/net");

// The four octets of a dotted text, each part read as a decimal number.
std::array<uint8_t, 4> SplitOctets(const std::string& dotted);

}  // namespace hadlex
