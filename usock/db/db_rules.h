// Loaders that turn table rows into channel records and into the daemon's
// settings (daemon_settings.h).
#pragma once

#include <string>
#include <vector>

#include "daemon_settings.h"
#include "hash_list.h"
#include "debuglog.h"
#include "zel_records.h"


int GetAllTimeSegmentFromDB();                          // 0 / -1
// Up to 50 rules as engine records (copies for long port lists): the record
// count / -1; out holds kMaxFirewallRecords. A rule whose copies do not fit
// is left out whole, logged, and counted in *unfit.
int GetAllFirewallRulesFromDB(FirewallRulesInfo* out, int* unfit = nullptr);
int GetAllFtpRulesFromDB(FileRulesInfo* out);           // count 0..50 / -1; out holds 50
int GetAllTerminalLstFromDB(TerminalInfo* out);         // count 0..30 / -1; out holds 30
int GetAllNetSegForbidFromDB(NetSegForbidInfo* out);    // count 0..10 / -1; out holds 10
int GetOtherMonitorParamFromDB();                       // 0 / -1
int GetLogParamFromDB();                                // 0 / -1
int GetPauseMonitorFromDB();                            // stored value (0 without a row) / -1
int GetDebugParamFromDB(SystemDebugParam* record);      // 0 / -1
int GetNTPDateFromDB(int* enabled, char* server, int* interval);  // 0 / -1; server holds 21
int GetManTerminalFromDB(std::vector<std::string>* out);          // rows / -1
int GetManLansFromDB(char* out, int out_size);          // 1 found / 0 no row / -1
// The hash rules as digests by list (index HashListKind), at most
// kMaxHashRules in all, in the order added; a row whose text is not a digest
// is left out. 0 / -1.
int GetHashRulesFromDB(std::vector<HashDigest> (&lists)[2]);

int ConvertTimeIDsToTimeSegs(const char* ids, char* out, int out_size);   // 0 / -1
int ConvertIpScopeFromchartoInt(const char* text, int32_t* start, int32_t* end);  // 1 / 0
int ConvertCharArraytoIntArray(const char* text, char sep, int32_t* out, int cap);  // count


