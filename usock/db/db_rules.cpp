#include "db/db_rules.h"

NtpSettings GetNtpSettings() { return {}; }
void SetNtpSettings(const NtpSettings&) {}
void ResetAllSystemParam() {}
int GetAllTimeSegmentFromDB() { return -1; }
int GetAllFirewallRulesFromDB(FirewallRulesInfo*) { return -1; }
int GetAllFtpRulesFromDB(FileRulesInfo*) { return -1; }
int GetAllTerminalLstFromDB(TerminalInfo*) { return -1; }
int GetAllNetSegForbidFromDB(NetSegForbidInfo*) { return -1; }
int GetOtherMonitorParamFromDB() { return -1; }
int GetLogParamFromDB() { return -1; }
int GetPauseMonitorFromDB() { return -1; }
int GetDebugParamFromDB(SystemDebugParam*) { return -1; }
int GetNTPDateFromDB(int*, char*, int*) { return -1; }
int GetManTerminalFromDB(std::vector<std::string>*) { return -1; }
int GetManLansFromDB(char*, int) { return -1; }
int ConvertTimeIDsToTimeSegs(const char*, char*, int) { return -1; }
int ConvertIpScopeFromchartoInt(const char*, int32_t*, int32_t*) { return 0; }
int ConvertCharArraytoIntArray(const char*, char, int32_t*, int) { return 0; }
std::vector<TimeSegInfo> GetAllTimeSegment() { return {}; }
int GetAllTimeSegmentCnt() { return 0; }
LogParam GetAllLogParam() { return {}; }
OtherMonitorParam GetAllOtherMonitorParam() { return {}; }
