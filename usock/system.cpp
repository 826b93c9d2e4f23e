#include "system.h"

#include <cstring>

LocalNetInfo g_LocalNetInfo[kMaxLocalNets];
int g_nLocalNetCnt = 0;
RouteInfo g_RouteInfo[kMaxRoutes];
int g_nRouteCnt = 0;

namespace {
zel::Conf g_host_conf;
std::recursive_mutex g_tables_mu;
}  // namespace

void SetHostConf(const zel::Conf& conf) { g_host_conf = conf; }
const zel::Conf& GetHostConf() { return g_host_conf; }
std::unique_lock<std::recursive_mutex> LockHostTables() { return std::unique_lock(g_tables_mu); }

int GetLocalNetCntAndName(int* count, char* names, size_t names_size) {
  if (count) *count = 0;
  if (names && names_size) names[0] = '\0';
  return -1;
}
int GetLocalHostIP(LocalNetInfo*) { return 0; }
int GetRouteFromInterfaces(RouteInfo*) { return 0; }
int GetLocalNetCfg() { return 0; }
int GetRouteCfg() { return 0; }
LocalNetInfo* GetLocalNetInfoObj() { return g_LocalNetInfo; }
int GetLocalNetInfoCnt() { return g_nLocalNetCnt; }
void SetLocalNetInfoCnt(int count) { g_nLocalNetCnt = count; }
RouteInfo* GetRouteInfoObj() { return g_RouteInfo; }
int GetRouteInfoCnt() { return g_nRouteCnt; }
void SetRouteInfoCnt(int count) { g_nRouteCnt = count; }
int IfLocalHostIP(uint32_t) { return 0; }
int ModifiedLocalIpInfo(const LocalNetInfo*) { return 0; }
int AddOneRouteInfo(const RouteInfo*) { return 0; }
int deleteOneRouteInfo(const RouteInfo*) { return 0; }
int WriteInterfaceFile(const LocalNetInfo*, int, const RouteInfo*, int) { return 0; }
int IpReset() { return 0; }
void RouteReset() {}
int PwdReset(int) { return 2; }
int ResetToFactorySet(int) { return 2; }
int SetSystemTime(const char*) { return -1; }
void ShutdownSystem() {}
void RestartSystem() {}
