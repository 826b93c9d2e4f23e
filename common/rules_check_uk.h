// File rule checks: verdicts on one file transfer from the file rule table
// and the monitor settings. Stateless apart from the caller's TextCheckState;
// no allocation, no locks, safe from any thread. The checks only read the
// tables; whoever reloads them must keep readers away meanwhile (or use the
// FileRulesView overloads on a table it owns).
#pragma once

#include <atomic>
#include <cstdint>

#include "zel_codes.h"
#include "zel_records.h"

// The process's file rules, their count and the monitor settings. Defined in
// this library, so the engine's rule store and the daemon's copy both write
// these very objects (do not define them again).
extern FileRulesInfo g_FileRulesInfos[kMaxFileRules];
extern int g_nFileRulesCnt;
extern OtherMonitorParam g_OtherMonitorParam;
// The monitoring pause switch (non-zero pauses), written by the channel or the
// command server while packet threads read it.
extern std::atomic<int32_t> g_bPauseMonitor;

// A rule table and its settings, for checks against a table other than the
// globals (a snapshot, a test fixture). count is clamped to 0..kMaxFileRules.
struct FileRulesView {
  const FileRulesInfo* rules;
  int count;
  const OtherMonitorParam* param;
};
// The globals above as a view.
FileRulesView GlobalFileRules();

// Addresses below are 4 bytes in network order; extensions lower case without
// the dot; commands upper case; dir 0 upload, 1 download (-1 for commands);
// kind is the RulesType of the transfer.

// 0 when the rule applies to this transfer, -1 when not.
int CheckFileRulesMatch(const FileRulesInfo* rule, const char* ext, const char* cmd,
                        const unsigned char* src, const unsigned char* dst, int dir, int kind);

// File type: 0 pass; 1 refused by a stop rule; -1 refused by the default action.
int CheckFileExtName(const char* ext, const unsigned char* src, const unsigned char* dst, int dir,
                     int kind);
int CheckFileExtName(const FileRulesView& view, const char* ext, const unsigned char* src,
                     const unsigned char* dst, int dir, int kind);

// FTP command: 0 pass; 1 refused by a stop rule; -1 refused by the default action.
int CheckFtpCmd(const char* cmd, const unsigned char* src, const unsigned char* dst);
int CheckFtpCmd(const FileRulesView& view, const char* cmd, const unsigned char* src,
                const unsigned char* dst);

// File size (signed 64-bit as halves): 0 pass, 1 too large. has_limit
// (optional) is set to 1 when an applying rule carries a size limit.
int CheckFileSize(const char* ext, uint32_t size_low, uint32_t size_high, const unsigned char* src,
                  const unsigned char* dst, int dir, int kind, int* has_limit);
int CheckFileSize(const FileRulesView& view, const char* ext, uint32_t size_low,
                  uint32_t size_high, const unsigned char* src, const unsigned char* dst, int dir,
                  int kind, int* has_limit);

// File name must begin with its date MMDD within the rule's filename_days
// from today: 0 pass, -1 refused.
int CheckFileNameDays(const char* ext, const char* name, const unsigned char* src,
                      const unsigned char* dst, int dir, int kind);
int CheckFileNameDays(const FileRulesView& view, const char* ext, const char* name,
                      const unsigned char* src, const unsigned char* dst, int dir, int kind);

// Text content of a transfer chunk (only for extensions that need it):
// 0 pass, -1 an illegal character was found (state->illegal is then set).
int CheckFileData(const unsigned char* data, int len, const char* ext, TextCheckState* state);
// 1 when the extension's content is examined ("txt"), else 0.
int IfNeedCheckContent(const char* ext);
// 1 plain multi-byte text, 2 UTF-16 with byte order mark, 3 UTF-8 with mark.
int CheckTxtCodeType(const unsigned char* data, int len);
// Scans one chunk as GB2312/GBK text: 0 clean so far, -1 illegal character.
int CheckTXTData(TextCheckState* state, const unsigned char* data, int len);

// Days from today to month/day of this year; -1 when past or invalid.
int CalcuteDateDiff(int month, int day);
// Days in month 1..12 (February always 29); 0 otherwise.
int GetMonthDays(int month);
// The monitoring pause switch.
int IsPauseMonitor();
