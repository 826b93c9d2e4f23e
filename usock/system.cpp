/*
 * Keeps the host's network addresses and routes, and handles its clock, resets and restarts. Two
 * global tables with their counts mirror the interfaces file and the live interfaces; a change
 * checks its input, takes tables_mu, updates a table, rewrites the whole file from both and runs
 * the matching host command. Because the file is rewritten whole, GetLocalNetCfg and GetRouteCfg
 * have to fill the tables before routes are changed, and GetRouteCfg before an address is changed,
 * or entries missing from a table vanish from the file.
 */
#include "system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/db_log.h"
#include "db/db_schema.h"
#include "main_u.h"
#include "zel_proc.h"

LocalNetInfo g_LocalNetInfo[kMaxLocalNets];
int g_nLocalNetCnt = 0;
RouteInfo g_RouteInfo[kMaxRoutes];
int g_nRouteCnt = 0;

namespace {

// Recursive because IpReset calls RouteReset with the lock held, and callers of LockHostTables may
// use the count functions.
std::recursive_mutex tables_mu;

int DefaultClockSetter(time_t t) {
  timespec ts{};
  ts.tv_sec = t;
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
}
std::atomic<ClockSetter> clock_setter{DefaultClockSetter};

// The interfaces file is small; this bound only keeps a stray huge file out of memory.
constexpr size_t kInterfacesReadLimit = 64 * 1024;

// dst_size must be at least 1. A longer value is cut, and the rest of the field is zeroed so that
// no old bytes stay behind.
void CopyField(char* dst, size_t dst_size, std::string_view src) {
  size_t n = std::min(src.size(), dst_size - 1);
  std::memcpy(dst, src.data(), n);
  std::memset(dst + n, 0, dst_size - n);
}

template <size_t N>
std::string_view FieldView(const char (&f)[N]) {
  // Bounded by N, so a field filled to its last byte without a terminator is read correctly.
  return std::string_view(f, strnlen(f, N));
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void SystemEvent(const char* text) { WriteZELlog(text, 1); }

std::string InterfacesPath() { return GetHostConf().Str("paths", "interfaces_file"); }

// The file's lines, trimmed, without comments, in lower case.
std::vector<std::string> InterfacesLines(size_t line_max) {
  std::vector<std::string> lines;
  std::ifstream in(InterfacesPath(), std::ios::binary);
  if (!in) return lines;
  std::string text(kInterfacesReadLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    // A line longer than line_max is cut, and its remainder is dropped because pos moves past the
    // newline.
    std::string line = Trim(std::string_view(text).substr(pos, std::min(nl - pos, line_max)));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(Lower(line));
  }
  return lines;
}

// The value after a leading keyword ("gateway 1.2.3.4" -> "1.2.3.4"), or nothing.
bool KeywordValue(const std::string& line, std::string_view key, std::string* value) {
  if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0) return false;
  // The keyword has to be followed by a blank or tab, so "autofs" does not count as "auto".
  char next = line[key.size()];
  if (next != ' ' && next != '\t') return false;
  *value = Trim(std::string_view(line).substr(key.size()));
  return true;
}

bool IsDottedIPv4(std::string_view text) {
  // 15 is the longest dotted form: four groups of three digits and three dots.
  if (text.empty() || text.size() > 15) return false;
  in_addr a;
  return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

// Interface names go into the interfaces file and onto route's command line:
// only the characters the kernel's own names use.
bool IsInterfaceName(std::string_view text) {
  // The kernel's name field has 16 bytes including the terminator.
  if (text.empty() || text.size() > 15) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' &&
        c != ':' && c != '@')
      return false;
  return true;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::vector<std::string> ListInterfaceNames(bool* ok) {
  std::vector<std::string> names;
  *ok = false;
  std::ifstream in("/proc/net/dev");
  if (!in) {
    SystemEvent("fopen proc/net/dev error!");
    return names;
  }
  std::string line;
  // The first two lines of /proc/net/dev are column headings.
  for (int skip = 0; skip < 2 && std::getline(in, line); ++skip) {
  }
  while (std::getline(in, line)) {
    std::string word = Trim(line);
    // The counters may follow the colon without a blank.
    word = word.substr(0, word.find_first_of(": \t"));
    if (word.empty() || word == "lo") continue;
    if (names.size() >= static_cast<size_t>(kMaxLocalNets)) continue;
    // Inserted in sorted position, so an interface's table index does not depend on the kernel's
    // order. IpReset derives addresses from that index.
    names.insert(std::upper_bound(names.begin(), names.end(), word), word);
  }
  *ok = true;
  return names;
}

void RunHostCommand(std::string_view key, const std::vector<std::string>& args, int* status = nullptr) {
  // The configured command comes first and the caller's words are appended as separate arguments.
  std::vector<std::string> argv = GetHostConf().Argv("commands", key);
  argv.insert(argv.end(), args.begin(), args.end());
  zel::ProcOptions opts;
  opts.quiet = true;
  zel::ProcResult r = zel::RunProgram(argv, opts);
  if (status) *status = r.status;
}

int RunRoute(const char* verb, const RouteInfo& r) {
  int status = -1;
  // The device is not passed to the command; it appears only in the interfaces file.
  RunHostCommand("route",
                 {verb, "-net", std::string(FieldView(r.dst)), "netmask",
                  std::string(FieldView(r.netmask)), "gw", std::string(FieldView(r.gateway))},
                 &status);
  return status;
}

void RestartNetworking() { RunHostCommand("networking_restart", {}); }

RouteInfo CleanRoute(const RouteInfo* in) {
  // Rebuilt field by field so that each one is terminated and zero-padded, whatever followed the
  // text in the caller's record.
  RouteInfo r{};
  CopyField(r.dst, sizeof r.dst, FieldView(in->dst));
  CopyField(r.netmask, sizeof r.netmask, FieldView(in->netmask));
  CopyField(r.gateway, sizeof r.gateway, FieldView(in->gateway));
  CopyField(r.device, sizeof r.device, FieldView(in->device));
  return r;
}

bool RouteAddressesValid(const RouteInfo& r) {
  return IsDottedIPv4(FieldView(r.dst)) && IsDottedIPv4(FieldView(r.netmask)) &&
         IsDottedIPv4(FieldView(r.gateway));
}

}  // namespace

void SetHostConf(const zel::Conf& conf) { SetZelConf(conf); }
const zel::Conf& GetHostConf() { return ZelConf(); }
std::unique_lock<std::recursive_mutex> LockHostTables() { return std::unique_lock(tables_mu); }
void SetClockSetter(ClockSetter setter) {
  clock_setter.store(setter ? setter : DefaultClockSetter);
}

int GetLocalNetCntAndName(int* count, char* names, size_t names_size) {
  // Cleared first, so a caller that gets -1 finds a zero count and an empty text.
  if (count) *count = 0;
  if (names && names_size) names[0] = '\0';
  bool ok = false;
  std::vector<std::string> list = ListInterfaceNames(&ok);
  if (!ok) return -1;
  std::string joined;
  // Each name ends with a semicolon, the last one too: "eth0;eth1;".
  for (const auto& n : list) joined += n + ";";
  if (count) *count = static_cast<int>(list.size());
  if (names && names_size) CopyField(names, names_size, joined);
  return 0;
}

// Fills the table in three passes: names from /proc/net/dev, addresses and masks from the kernel,
// then gateway and dns from the interfaces file. The table needs room for kMaxLocalNets records,
// as that many are zeroed. An interface without an IPv4 address keeps its row with just the name
// and whatever the file adds.
int GetLocalHostIP(LocalNetInfo* table) {
  if (!table) return 0;
  bool ok = false;
  std::vector<std::string> names = ListInterfaceNames(&ok);
  int n = static_cast<int>(names.size());
  std::memset(table, 0, sizeof(LocalNetInfo) * kMaxLocalNets);
  for (int i = 0; i < n; ++i) CopyField(table[i].name, sizeof table[i].name, names[i]);

  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(ifs, freeifaddrs);
    for (ifaddrs* p = ifs; p; p = p->ifa_next) {
      if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_name) continue;
      if (std::strcmp(p->ifa_name, "lo") == 0) continue;
      for (int i = 0; i < n; ++i) {
        if (std::strncmp(table[i].name, p->ifa_name, sizeof table[i].name) != 0) continue;
        LocalNetInfo rec{};
        CopyField(rec.name, sizeof rec.name, p->ifa_name);
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, buf, sizeof buf);
        CopyField(rec.ip, sizeof rec.ip, buf);
        if (p->ifa_netmask) {
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr, buf, sizeof buf);
          CopyField(rec.netmask, sizeof rec.netmask, buf);
        }
        // Replaces the whole row, so of several IPv4 addresses on one name the last listed stays.
        // Gateway and dns are filled in afterwards and are not lost by this.
        table[i] = rec;
      }
    }
  }

  // The interface named by the latest "auto" line, to which the gateway and dns lines below it
  // belong. It matches no row before the first such line or under "auto lo".
  std::string current;
  for (const std::string& line : InterfacesLines(49)) {
    std::string value;
    if (KeywordValue(line, "auto", &value)) {
      current = value;
      continue;
    }
    bool gw = KeywordValue(line, "gateway", &value);
    bool dns = !gw && KeywordValue(line, "dns", &value);
    if (!gw && !dns) continue;
    for (int i = 0; i < n; ++i) {
      if (current != table[i].name) continue;
      if (gw) CopyField(table[i].gateway, sizeof table[i].gateway, value);
      else CopyField(table[i].dns, sizeof table[i].dns, value);
    }
  }
  return n;
}

// Reads back the "up route add" lines that WriteInterfaceFile writes. Lines lacking one of the
// three keywords are skipped, and reading stops when the table is full.
int GetRouteFromInterfaces(RouteInfo* table) {
  if (!table) return 0;
  int n = 0;
  for (const std::string& line : InterfacesLines(99)) {
    if (n >= kMaxRoutes) break;
    if (line.rfind("up", 0) != 0) continue;
    size_t net = line.find("-net");
    if (net == std::string::npos) continue;
    // Starting after the previous keyword enforces their order; the 4, 7 and 2 added in these
    // lines are the lengths of "-net", "netmask" and "gw".
    size_t mask = line.find("netmask", net + 4);
    if (mask == std::string::npos) continue;
    size_t gw = line.find("gw", mask + 7);
    if (gw == std::string::npos) continue;
    std::string_view l(line);
    std::string dst = Trim(l.substr(net + 4, mask - net - 4));
    std::string netmask = Trim(l.substr(mask + 7, gw - mask - 7));
    std::string rest = Trim(l.substr(gw + 2));
    std::string gateway, device;
    size_t eth = rest.find("eth");
    if (eth == std::string::npos) eth = rest.find_first_of(" \t");  // devices not named eth*
    if (eth == std::string::npos) {
      gateway = rest;
    } else {
      gateway = Trim(std::string_view(rest).substr(0, eth));
      device = Trim(std::string_view(rest).substr(eth));
    }
    RouteInfo& r = table[n++];
    r = RouteInfo{};
    CopyField(r.dst, sizeof r.dst, dst);
    CopyField(r.netmask, sizeof r.netmask, netmask);
    CopyField(r.gateway, sizeof r.gateway, gateway);
    CopyField(r.device, sizeof r.device, device);
  }
  return n;
}

int GetLocalNetCfg() {
  auto lock = LockHostTables();
  // If the interfaces cannot be listed, the table is left zeroed with a count of 0, and the
  // function still returns 0.
  g_nLocalNetCnt = GetLocalHostIP(g_LocalNetInfo);
  return 0;
}

int GetRouteCfg() {
  auto lock = LockHostTables();
  // GetRouteFromInterfaces touches only the rows it fills, so old ones have to be cleared here.
  std::memset(g_RouteInfo, 0, sizeof g_RouteInfo);
  g_nRouteCnt = GetRouteFromInterfaces(g_RouteInfo);
  return 0;
}

// Hands out the table itself without locking; hold LockHostTables for as long as the rows are
// used.
LocalNetInfo* GetLocalNetInfoObj() { return g_LocalNetInfo; }
int GetLocalNetInfoCnt() {
  auto lock = LockHostTables();
  return g_nLocalNetCnt;
}
void SetLocalNetInfoCnt(int count) {
  auto lock = LockHostTables();
  // The count bounds loops over the table, so it is kept within the array. The rows are not
  // touched.
  g_nLocalNetCnt = std::clamp(count, 0, kMaxLocalNets);
}
RouteInfo* GetRouteInfoObj() { return g_RouteInfo; }
int GetRouteInfoCnt() {
  auto lock = LockHostTables();
  return g_nRouteCnt;
}
void SetRouteInfoCnt(int count) {
  auto lock = LockHostTables();
  g_nRouteCnt = std::clamp(count, 0, kMaxRoutes);
}

int IfLocalHostIP(uint32_t addr) {
  // addr is in network order, so it is swapped before the first octet is taken. The whole 127
  // block counts as local, whether or not an address in it is assigned.
  if ((ntohl(addr) >> 24) == 127) return 1;
  return IfHostAddress(addr);
}

int IfHostAddress(uint32_t addr) {
  ifaddrs* ifs = nullptr;
  // A failed listing gives the same answer as an address not found.
  if (getifaddrs(&ifs) != 0) return 0;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(ifs, freeifaddrs);
  for (ifaddrs* p = ifs; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr == addr) return 1;
  }
  return 0;
}

// Returns 1 when the file was written and 0 otherwise. The text is completed in memory first, so a
// refused value leaves the existing file as it was.
int WriteInterfaceFile(const LocalNetInfo* nets, int n, const RouteInfo* routes, int m) {
  if (n < 0 || m < 0 || (n > 0 && !nets) || (m > 0 && !routes)) return 0;
  std::string text = "auto lo\niface lo inet loopback\n";
  // The newline goes in front of an entry, not behind it, which lets " inet static" be added to
  // the same line afterwards.
  auto add = [&](const char* key, std::string_view value) {
    text += '\n';
    text += key;
    text += ' ';
    text += value;
  };
  for (int i = 0; i < n; ++i) {
    const LocalNetInfo& e = nets[i];
    std::string name(FieldView(e.name));
    std::string values[] = {Trim(FieldView(e.ip)), Trim(FieldView(e.netmask)),
                            Trim(FieldView(e.gateway)), Trim(FieldView(e.dns))};
    // A line break in any value would smuggle lines into a file whose "up" lines run as root.
    if (HasLineBreak(name)) return 0;
    for (const auto& v : values)
      if (HasLineBreak(v)) return 0;
    add("auto", name);
    if (!name.empty()) {
      add("iface", name);
      text += " inet static";
    }
    // In the same order as values above; an empty value leaves its line out.
    const char* keys[] = {"address", "netmask", "gateway", "dns"};
    for (int k = 0; k < 4; ++k)
      if (!values[k].empty()) add(keys[k], values[k]);
    text += '\n';
  }
  for (int i = 0; i < m; ++i) {
    const RouteInfo& r = routes[i];
    for (auto f : {FieldView(r.dst), FieldView(r.netmask), FieldView(r.gateway), FieldView(r.device)})
      if (HasLineBreak(f)) return 0;
    // GetRouteFromInterfaces looks for these keywords in this order, so the two have to change
    // together.
    text += "\nup route add -net ";
    text += FieldView(r.dst);
    text += " netmask ";
    text += FieldView(r.netmask);
    text += " gw ";
    text += FieldView(r.gateway);
    text += ' ';
    text += FieldView(r.device);
  }

  // Opened after the values have passed, as O_TRUNC drops the old content at once.
  int fd = ::open(InterfacesPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // Closing can still report a write error, so it counts towards the result.
  if (::close(fd) != 0) ok = false;
  return ok ? 1 : 0;
}

int ModifiedLocalIpInfo(const LocalNetInfo* info) {
  if (!info) return 0;
  LocalNetInfo rec{};
  CopyField(rec.name, sizeof rec.name, FieldView(info->name));
  CopyField(rec.ip, sizeof rec.ip, FieldView(info->ip));
  CopyField(rec.netmask, sizeof rec.netmask, FieldView(info->netmask));
  CopyField(rec.gateway, sizeof rec.gateway, FieldView(info->gateway));
  CopyField(rec.dns, sizeof rec.dns, FieldView(info->dns));
  if (rec.name[0] == '\0' || rec.ip[0] == '\0') {
    SystemEvent("modify net configure fail! eth name or ip is null!");
    return 0;
  }
  // Every value ends up in the interfaces file: nothing but names and dotted addresses.
  auto optional_ip = [](std::string_view v) { return v.empty() || IsDottedIPv4(v); };
  if (!IsInterfaceName(FieldView(rec.name)) || !IsDottedIPv4(Trim(FieldView(rec.ip))) ||
      !optional_ip(Trim(FieldView(rec.netmask))) || !optional_ip(Trim(FieldView(rec.gateway))) ||
      !optional_ip(Trim(FieldView(rec.dns)))) {
    SystemEvent("modify net configure fail! bad eth name or address!");
    return 0;
  }
  auto lock = LockHostTables();
  // Read afresh so that the other interfaces go into the file with their current values.
  g_nLocalNetCnt = GetLocalHostIP(g_LocalNetInfo);
  int found = -1;
  for (int i = 0; i < g_nLocalNetCnt && found < 0; ++i)
    if (std::strncmp(g_LocalNetInfo[i].name, rec.name, 30) == 0) found = i;
  if (found < 0) {
    SystemEvent("modify net configure fail! not found this eth!");
    return 0;
  }
  // The whole record is replaced: an empty gateway, netmask or dns in the request removes the old
  // one.
  g_LocalNetInfo[found] = rec;
  int res = WriteInterfaceFile(g_LocalNetInfo, g_nLocalNetCnt, g_RouteInfo, g_nRouteCnt);
  // Without a completely written file the running network is left alone.
  if (res) RestartNetworking();
  return res;
}

int AddOneRouteInfo(const RouteInfo* route) {
  if (!route) return 0;
  RouteInfo r = CleanRoute(route);
  std::string_view dev = FieldView(r.device);
  if (!RouteAddressesValid(r) || (!dev.empty() && !IsInterfaceName(dev))) {
    SystemEvent("add one route fail! data null!");
    return 0;
  }
  auto lock = LockHostTables();
  // A full table refuses the route before the route command is run.
  if (g_nRouteCnt >= kMaxRoutes) return 0;
  g_RouteInfo[g_nRouteCnt++] = r;
  // A failed add stays in the table; the next successful change writes it to the file.
  if (RunRoute("add", r) != 0) return 0;
  return WriteInterfaceFile(g_LocalNetInfo, g_nLocalNetCnt, g_RouteInfo, g_nRouteCnt);
}

int deleteOneRouteInfo(const RouteInfo* route) {
  if (!route) return 0;
  RouteInfo r = CleanRoute(route);
  // Dotted addresses only: these words go to route as arguments. The device is
  // held to the same check as on adding.
  std::string_view dev = FieldView(r.device);
  if (!RouteAddressesValid(r) || (!dev.empty() && !IsInterfaceName(dev))) return 0;
  auto lock = LockHostTables();
  bool removed = false;
  for (int i = 0; i < g_nRouteCnt; ++i) {
    const RouteInfo& e = g_RouteInfo[i];
    if (FieldView(e.dst) == FieldView(r.dst) && FieldView(e.gateway) == FieldView(r.gateway) &&
        FieldView(e.netmask) == FieldView(r.netmask)) {
      // Closes the gap: removing index 1 of 5 moves 5 - 1 - 1 = 3 rows down. The ranges overlap,
      // hence memmove; the freed last row is cleared below.
      std::memmove(&g_RouteInfo[i], &g_RouteInfo[i + 1], sizeof(RouteInfo) * (g_nRouteCnt - i - 1));
      --g_nRouteCnt;
      g_RouteInfo[g_nRouteCnt] = RouteInfo{};
      removed = true;
      break;
    }
  }
  // Run even when the table had no such route, so one known only to the kernel can be removed too.
  // For a route from the table the result is that of the file write; otherwise it is that of the
  // command.
  int status = RunRoute("del", r);
  if (removed) return WriteInterfaceFile(g_LocalNetInfo, g_nLocalNetCnt, g_RouteInfo, g_nRouteCnt);
  return status == 0 ? 1 : 0;
}

// Removes the routes from the kernel and the table but does not write the file; IpReset does that
// next.
void RouteReset() {
  auto lock = LockHostTables();
  for (int i = 0; i < g_nRouteCnt; ++i) {
    RunRoute("del", g_RouteInfo[i]);
    g_RouteInfo[i] = RouteInfo{};
  }
  g_nRouteCnt = 0;
}

int IpReset() {
  int count = 0;
  char names[kMaxLocalNets * 64];
  if (GetLocalNetCntAndName(&count, names, sizeof names) != 0) return 0;
  std::vector<std::string> list;
  // The closing semicolon leaves an empty rest, which ends the loop without adding an empty name.
  for (std::string_view rest(names); !rest.empty();) {
    size_t semi = rest.find(';');
    list.emplace_back(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  }
  if (static_cast<int>(list.size()) != count) {
    SystemEvent("IpReset():ethName size error!");
    return 0;
  }
  std::vector<LocalNetInfo> recs(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    CopyField(recs[i].name, sizeof recs[i].name, list[i]);
    CopyField(recs[i].ip, sizeof recs[i].ip, "192.168." + std::to_string(i) + ".98");
    CopyField(recs[i].netmask, sizeof recs[i].netmask, "255.255.255.0");
    if (i == 0) CopyField(recs[i].gateway, sizeof recs[i].gateway, "192.168.0.1");
  }
  auto lock = LockHostTables();
  RouteReset();
  int res = WriteInterfaceFile(recs.data(), static_cast<int>(recs.size()), g_RouteInfo, 0);
  if (res) RestartNetworking();
  // Reloads the table after the restart whether or not the write worked; the result remains that
  // of the write.
  g_nLocalNetCnt = GetLocalHostIP(g_LocalNetInfo);
  return res;
}

int PwdReset(int who) { return SetDBAdminPwdtoFactory(who) == 1 ? 0 : 2; }

int ResetToFactorySet(int who) {
  // The database goes first, and if that fails the network settings are not touched. The codes are
  // 2 for the database, 3 for the network and 0 for success.
  if (SetDBConfiguretoFactory(who) != 1) return 2;
  if (IpReset() == 0) {
    SystemEvent("ResetToFactorySet:IpReset fail!");
    return 3;
  }
  return 0;
}

int SetSystemTime(const char* text) {
  if (!text) return -1;
  unsigned v[6];
  if (std::sscanf(text, "%u-%u-%u %u:%u:%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return -1;
  // mktime would quietly roll "13-40" into next year; refuse impossible fields instead.
  if (v[0] < 1970 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 ||
      v[4] > 59 || v[5] > 60)
    return -1;
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so "2024-03" becomes 124 and 2.
  tm.tm_year = static_cast<int>(v[0]) - 1900;
  tm.tm_mon = static_cast<int>(v[1]) - 1;
  tm.tm_mday = static_cast<int>(v[2]);
  tm.tm_hour = static_cast<int>(v[3]);
  tm.tm_min = static_cast<int>(v[4]);
  tm.tm_sec = static_cast<int>(v[5]);
  // Lets mktime work out whether daylight saving applies, as the text is local time.
  tm.tm_isdst = -1;
  time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return -1;
  ClockSetter set = clock_setter.load();
  set(t);
  RunHostCommand("hwclock", {});
  // Set again after the hwclock command, so the clock ends at t whatever that command did to it.
  // This second call decides the result.
  return set(t) == 0 ? 0 : -1;
}

void ShutdownSystem() { RunHostCommand("shutdown", {}); }

void RestartSystem() { RunHostCommand("reboot", {}); }

int MakeOwnerOnlyFolder(const std::string& path) {
  // Owner and mode are changed through the descriptor, so both apply to the folder that was opened
  // even if the path is swapped meanwhile. A symbolic link as the last part is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = ::fchown(fd, ::geteuid(), ::getegid()) == 0 && ::fchmod(fd, 0755) == 0 ? 0 : -1;
  ::close(fd);
  return r;
}

int IfInstallableFile(const std::string& path, std::string* why) {
  struct stat st;
  auto no = [&](const char* text) {
    if (why) *why = text;
    return 0;
  };
  // lstat does not follow a symbolic link, so a link is refused as not being a regular file.
  if (::lstat(path.c_str(), &st) != 0) return no("missing");
  if (!S_ISREG(st.st_mode)) return no("not a regular file");
  // With a second hard link the same content could be reached and changed under another name.
  if (st.st_nlink != 1) return no("has other links");
  if (st.st_uid != ::geteuid()) return no("not owned by root");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return no("writable by others");
  return 1;
}
