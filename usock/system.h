// Host administration: interfaces, the interfaces file, static routes,
// factory addresses, clock and power. Shared by zel_usock and zel_server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "zel_conf.h"
#include "zel_records.h"

inline constexpr int kMaxRoutes = 50;
inline constexpr int kRouteFieldSize = 21;  // 20 characters and a terminator

// One static route; reserved is always empty.
struct RouteInfo {
  char dst[kRouteFieldSize];
  char netmask[kRouteFieldSize];
  char gateway[kRouteFieldSize];
  char device[kRouteFieldSize];
  char reserved[kRouteFieldSize];
};

// Local interface table, sorted by name; position + 1 is the interface number.
extern LocalNetInfo g_LocalNetInfo[kMaxLocalNets];
extern int g_nLocalNetCnt;
// Static routes as written in the interfaces file.
extern RouteInfo g_RouteInfo[kMaxRoutes];
extern int g_nRouteCnt;

// Settings the host functions read ([paths], [commands]); set once before any thread starts.
void SetHostConf(const zel::Conf& conf);
const zel::Conf& GetHostConf();

// Guards both tables; held by every function below that touches them (recursive).
std::unique_lock<std::recursive_mutex> LockHostTables();

// Interface names from /proc/net/dev, sorted, without "lo", joined with ';' after each; 0 / -1.
int GetLocalNetCntAndName(int* count, char* names, size_t names_size);
// Fills table (kMaxLocalNets records): names, addresses, netmasks from the system,
// gateways and DNS servers from the interfaces file; returns the number of interfaces.
int GetLocalHostIP(LocalNetInfo* table);
// Reads the routes from the interfaces file into table (kMaxRoutes records); their number.
int GetRouteFromInterfaces(RouteInfo* table);
// Fill the two global tables; 0.
int GetLocalNetCfg();
int GetRouteCfg();

LocalNetInfo* GetLocalNetInfoObj();
int GetLocalNetInfoCnt();
void SetLocalNetInfoCnt(int count);
RouteInfo* GetRouteInfoObj();
int GetRouteInfoCnt();
void SetRouteInfoCnt(int count);

// 1 when addr (network order) is a loopback address or one of this host's own IPv4 addresses.
int IfLocalHostIP(uint32_t addr);
// 1 when addr is an address of one of this host's interfaces (127.0.0.1 among
// them, the rest of 127/8 not).
int IfHostAddress(uint32_t addr);

// Changes one interface (file written, networking restarted); 1 / 0.
int ModifiedLocalIpInfo(const LocalNetInfo* info);
// Adds / deletes a static route; non-zero success, 0 failure.
int AddOneRouteInfo(const RouteInfo* route);
int deleteOneRouteInfo(const RouteInfo* route);
// Replaces the interfaces file with these interfaces and routes; 1 / 0.
int WriteInterfaceFile(const LocalNetInfo* nets, int n, const RouteInfo* routes, int m);
// Factory addresses on all interfaces, all routes removed; 1 / 0.
int IpReset();
// Deletes every route of the table from the host and the table.
void RouteReset();
// Admin password to its factory value; 0 / 2 database.
int PwdReset(int who);
// Whole configuration to factory state; 0, 2 database, 3 addresses.
int ResetToFactorySet(int who);
// Sets the clock from "%u-%u-%u %u:%u:%u" (local time); 0 / -1.
int SetSystemTime(const char* text);
// What SetSystemTime uses to set the system clock (0 / -1); nullptr restores
// clock_settime. Tests install a recorder so that the host clock stays untouched.
using ClockSetter = int (*)(time_t);
void SetClockSetter(ClockSetter setter);
// Power off / reboot the host.
void ShutdownSystem();
void RestartSystem();

// Folders a local user must not plant files in (web root, upgrade drop): owned
// by this process's user (root on the gateway), mode 0755; a symbolic link is
// left alone. 0 / -1.
int MakeOwnerOnlyFolder(const std::string& path);
// A file the upgrade may install as root: a regular file with one link, owned
// by this process's user and writable by no one else. 1 yes; 0 no, with why.
int IfInstallableFile(const std::string& path, std::string* why);
