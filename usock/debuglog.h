// Debug log of the daemons: two files in [paths] debug_log_dir used in turn,
// zel_debug_log_0 and zel_debug_log_1, each up to 10485760 bytes.
#pragma once

#include <cstdint>
#include <string>

// The row of t_systemdebug.
struct SystemDebugParam {
  uint32_t if_debug;
  uint32_t if_saveuserspace;
  uint32_t if_savekernelspace;
  uint32_t if_savelocal;
  uint32_t if_sendnetwork;
  char network_ip[24];              // 20 characters + terminator, padded
  uint32_t network_port;
  int32_t ifsetup_watchdog;
  uint32_t watchdog_back;
  uint32_t upgrade_flag;
};

inline constexpr long kDebugLogLimit = 10485760;
inline constexpr int kDebugLineMax = 255;     // user, server, Kernel lines, line feed included
inline constexpr int kDebugDbLineMax = 1023;  // DB lines

// Process-wide copy of the debug row (g_DebugInfo); read and set as a whole under its lock.
SystemDebugParam GetDebugInfo();
void SetDebugInfo(const SystemDebugParam& info);

// Folder of the two files (default /var/log); resets the current file to _0.
void SetDebugLogDir(const std::string& dir);
std::string GetCurrentDebugLogPath();

// Start-up defaults: local user/kernel logging and the watchdog on, if_debug 0.
void InitDebugParm();
// The consistency rule applied whenever the stored row is read.
void ApplyDebugParamRule(SystemDebugParam* info);

int WriteUserDebugLog(const char* text);      // "[zel user]", when if_saveuserspace
int WriteServerDebugLog(const char* text);    // "[zel server]", when if_saveuserspace
int WriteKernelDebugLog(const char* text);    // "[zel Kernel]", when if_savekernelspace
int WriteDebugLoginfo_db(const char* text);   // "[zel DB]", always (subject to if_savelocal)
int WriteDebugLoginfo(const char* text, int who);  // who 1: user, else server
int SaveDebugLoginfo(const char* line);       // a finished line, when if_savelocal
int SaveDebugLogToLocal(const char* line);    // the file writer with rotation

// printf-style formatting for the callers' message texts.
std::string DebugText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Local time "%04d-%02d-%02d %02d:%02d:%02d" of t (now when t is 0).
std::string LocalTimeText(long t = 0);
