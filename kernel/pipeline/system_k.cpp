#include "system_k.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include "analyser.h"
#include "system_uk.h"

namespace {

struct NumberName {
  int number;
  const char* name;
};

constexpr NumberName kProtocolNames[] = {
    {1, "ICMP"},   {2, "IGMP"},  {4, "IPIP"},   {6, "TCP"},    {8, "EGP"},
    {12, "PUP"},   {17, "UDP"},  {22, "IDP"},   {33, "DCCP"},  {41, "IPV6"},
    {46, "RSVP"},  {47, "GRE"},  {50, "ESP"},   {51, "AH"},    {94, "BEETPH"},
    {103, "PIM"},  {108, "COMP"}, {132, "SCTP"}, {136, "UDPLITE"}, {255, "RAW"},
};

// Applications named by port that no analyser follows; the analysers declare
// their own ports (analyser.h).
constexpr NumberName kAppPortNames[] = {
    {23, "TELNET/TCP"}, {25, "SMTP/TCP"},   {80, "HTTP/TCP"},
    {8080, "HTTP/TCP"}, {110, "POP3/TCP"},  {443, "HTTPS/TCP"},
};

// The analysers' ports, then the others, as one table by port (the first
// row naming a port wins); built once, read per packet.
struct PortNameTable {
  std::vector<const char*> names;          // distinct names
  std::vector<uint8_t> by_port;            // 65536 entries: index + 1, 0 none
};

const PortNameTable& PortNames() {
  static const PortNameTable table = [] {
    std::vector<NumberName> rows;
    for (const Analyser* a : Analysers()) {
      rows.push_back({-1, a->Name()});  // named though no port names it
      for (uint16_t port : a->Ports()) rows.push_back({port, a->Name()});
    }
    rows.insert(rows.end(), std::begin(kAppPortNames), std::end(kAppPortNames));
    PortNameTable t;
    t.by_port.assign(65536, 0);
    for (const NumberName& row : rows) {
      size_t i = 0;
      while (i < t.names.size() && std::strcmp(t.names[i], row.name) != 0) ++i;
      if (i == t.names.size()) t.names.push_back(row.name);
      if (row.number >= 0 && t.by_port[static_cast<size_t>(row.number)] == 0)
        t.by_port[static_cast<size_t>(row.number)] = static_cast<uint8_t>(i + 1);
    }
    return t;
  }();
  return table;
}

std::atomic<int64_t> g_PinnedWallClock{-1};
constexpr int64_t kNoZoneLogged = INT64_MIN;

void CopyLimited(char* dst, const char* src, size_t limit) {
  size_t n = std::strlen(src);
  if (n > limit) n = limit;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

int GetProtocolNameByType(int protocol, char* name) {
  if (name == nullptr) return -1;
  name[0] = '\0';
  static const auto by_number = [] {
    std::array<const char*, 256> t{};
    for (auto it = std::rbegin(kProtocolNames); it != std::rend(kProtocolNames); ++it)
      t[static_cast<size_t>(it->number)] = it->name;  // the first row naming a number wins
    return t;
  }();
  if (protocol >= 0 && protocol < 256 && by_number[static_cast<size_t>(protocol)] != nullptr)
    CopyLimited(name, by_number[static_cast<size_t>(protocol)], kProtocolNameMax);
  return 0;
}

int GetAppProtocolNamebyPort(int protocol, uint16_t port, char* name) {
  if (name == nullptr) return -1;
  if (protocol != 6) return 0;
  const PortNameTable& t = PortNames();
  if (uint8_t i = t.by_port[port]; i != 0) CopyLimited(name, t.names[i - 1u], kAppProtocolNameMax);
  return 0;
}

std::span<const char* const> AppProtocolNames() { return PortNames().names; }

int AppProtocolIndex(const char* name) {
  const auto& names = PortNames().names;
  for (size_t i = 0; i < names.size(); ++i)
    if (std::strcmp(names[i], name) == 0) return static_cast<int>(i);
  return -1;
}

int GetAppProtocolName(int protocol, uint16_t sport, uint16_t dport, char* name) {
  if (name == nullptr) return 0;
  name[0] = '\0';
  GetAppProtocolNamebyPort(protocol, sport, name);
  if (name[0] == '\0') GetAppProtocolNamebyPort(protocol, dport, name);
  return 0;
}

namespace {
// "0" to "255", each padded with zeros to four bytes, and its length.
struct OctetText {
  char text[4];
  uint8_t len;
};
constexpr std::array<OctetText, 256> kOctetTexts = [] {
  std::array<OctetText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    OctetText& o = t[v];
    if (v >= 100) o.text[o.len++] = static_cast<char>('0' + v / 100);
    if (v >= 10) o.text[o.len++] = static_cast<char>('0' + v / 10 % 10);
    o.text[o.len++] = static_cast<char>('0' + v % 10);
  }
  return t;
}();
}  // namespace

void FormatDottedAddress(uint32_t addr, char (&out)[16]) {
  unsigned char b[4];
  std::memcpy(b, &addr, 4);
  // Four bytes per octet at most 12 bytes in: "255.255.255.255" and its
  // terminator fill the 16 exactly; the padding ends the text.
  size_t p = 0;
  for (int i = 0; i < 4; ++i) {
    const OctetText& o = kOctetTexts[b[i]];
    std::memcpy(out + p, o.text, 4);
    p += o.len;
    if (i < 3) out[p++] = '.';
  }
}

void FollowHostZone() {
  static std::atomic<int64_t> logged{kNoZoneLogged};
  RefreshLocalZone();
  const time_t now = static_cast<time_t>(GetCurrentSecTime());
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return;
  const int64_t offset = local.tm_gmtoff;
  const int64_t before = logged.exchange(offset);
  if (before == offset) return;
  char stamp[20];
  GetCurrentTime(stamp);
  const int64_t a = offset < 0 ? -offset : offset;
  std::fprintf(stderr,
               "zel_module: clock: host local time, %s UTC%c%02lld:%02lld, from %s%s\n",
               local.tm_zone != nullptr ? local.tm_zone : "?", offset < 0 ? '-' : '+',
               static_cast<long long>(a / 3600), static_cast<long long>(a / 60 % 60), stamp,
               before == kNoZoneLogged
                   ? " (log rows of engines before this version are UTC+08:00)"
                   : "");
}

void SetEngineWallClock(int64_t unix_seconds) {
  g_PinnedWallClock.store(unix_seconds < 0 ? -1 : unix_seconds, std::memory_order_relaxed);
}

int64_t GetCurrentSecTime() {
  int64_t pinned = g_PinnedWallClock.load(std::memory_order_relaxed);
  if (pinned >= 0) return pinned;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

int GetCurrentTime(char* buf) {
  if (buf == nullptr) return 0;
  ClockDate d{};
  BreakDownLocal(GetCurrentSecTime(), &d);
  // 20 bytes always suffice for a four-digit year; clamp odd years instead of overflowing.
  int year = d.year;
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  return std::snprintf(buf, 20, "%04d-%02d-%02d %02d:%02d:%02d", year, d.month, d.day, d.hour,
                       d.minute, d.second);
}
