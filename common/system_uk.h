// Matching primitives, list splitters and text helpers shared by the engine
// (ZEL_KERNEL_BUILD=1, library zel_common_kernel) and the daemons
// (ZEL_KERNEL_BUILD=0, library zel_common_user).
//
// Every function works on caller-owned buffers, keeps no state between calls,
// never allocates and takes no lock of its own. Exceptions, daemon build only:
// the character set conversions open their converters once per thread, and
// local time comes from localtime_r (which serialises on the C library's
// time-zone lock). The engine build takes that lock once a second at most. All are safe to
// call from several threads at once.
//
// Addresses are 4 bytes in network order (first octet first); scope bounds are
// 4 signed integers, one per octet. `If` tests return 1 for a match, 0 for none;
// a null argument gives the no-match result unless stated otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <cstdint>

#include "zel_records.h"

#ifndef ZEL_KERNEL_BUILD
#error "ZEL_KERNEL_BUILD must be 1 (engine build) or 0 (daemon build)"
#endif

// ---- Clock -----------------------------------------------------------------
//
// The time tests read "now" through one settable source. A source returns
// seconds since 1970 (UTC; default: the wall clock). Both builds break them
// down in the host's local time zone, so the engine and the daemons name the
// same instant alike:
//   engine build: with the zone's UTC offset cached for a second of the clock
//                 (one localtime_r a second, not one a packet);
//   daemon build: with localtime_r on every call.
// The zone is read at the first call and again at RefreshLocalZone.
// The engine sets its own source at start (replay: the capture's time);
// tests fix "now" with a source returning a constant. Setting it is atomic and
// may happen while other threads read the clock. nullptr restores the default.
using ClockSource = int64_t (*)();
void SetClockSource(ClockSource source);
// Seconds from the current source.
int64_t GetClockSeconds();
// The default source of this build (what nullptr restores).
int64_t DefaultClockSeconds();

// Re-reads the host's time zone (TZ, /etc/localtime) and drops the cached
// offset; the engine calls it at start and when a refresh begins.
void RefreshLocalZone();
// The host zone's UTC offset in seconds (east positive) at `secs`.
int64_t LocalZoneOffset(int64_t secs);

// A moment broken down in the host's local time.
struct ClockDate {
  int year;    // e.g. 2026
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
};
void BreakDownLocal(int64_t secs, ClockDate* out);
// "Now" (the source's seconds) broken down.
void GetClockDate(ClockDate* out);

// ---- List splitters ---------------------------------------------------------

// One token slot: 20 characters and a terminator.
using TokenSlot = char[kTokenSlot];

// Splits text at sep into the slots of tokens (capacity slots, cleared by the
// caller); tokens are cut to 20 characters, extra tokens dropped; CR LF ends a
// token when sep is CR. Empty tokens are stored only with keep_empty set.
// Returns the number of tokens stored.
int ConvertCharArraytoCharArray(const char* text, char sep, TokenSlot* tokens, int capacity,
                                int keep_empty);
// Splits text at sep and stores each non-empty token as a number (engine build:
// automatic base 0x/0; daemon build: decimal; not a number gives 0).
// Returns the count stored, at most capacity (the system uses 15).
int ConvertCharArraytoLongArray(const char* text, char sep, int32_t* numbers, int capacity = 15);
// As above, storing the low byte of each number, at most capacity (4) bytes.
int ConvertCharArraytoUintArray(const char* text, char sep, unsigned char* bytes, int capacity = 4);

// ---- Address tests ----------------------------------------------------------

// 1 if all four bytes are equal.
int IfIPMatch(const unsigned char* a, const unsigned char* b);
// Same test as IfIPMatch.
int IfIPMatch4(const unsigned char* a, const unsigned char* b);
// 1 if the dotted text parses to the address.
int IfIPMatch2(const char* dotted, const unsigned char* ip);
// 1 if both dotted texts parse to the same address.
int IfIPMatch3(const char* dotted1, const char* dotted2);
// Parses dotted text into out[4] (parts missing from the text leave out as it
// was); 1, or 0 when a pointer is null.
int IPConvert1(const char* dotted, unsigned char* out);
// 1 if the first three octets of the dotted text equal those of ip.
int IfIPSegMatch(const char* dotted, const unsigned char* ip);
// 1 if the first three octets are equal.
int IfIPSameNetSeg(const unsigned char* a, const unsigned char* b);
// 1 if the bound is null or all four integers are 0.
int IfIPArrayNull(const int32_t* bound);
// 1 if ip lies in the scope start..end (one /24: the last octet ranges).
int IfIPInScopes(const int32_t* start, const int32_t* end, const unsigned char* ip);
// 1 if all six bytes are equal.
int IfMacMatch(const unsigned char* a, const unsigned char* b);
// 1 if the rule's MAC text, lower-cased, equals mac as "%02x-%02x-...".
int IfMacMatch2(const char* text, const unsigned char* mac);

// ---- Other tests ------------------------------------------------------------

// 1 if port is in the list of count port tokens ("21", "1000-2000"); a null
// list or count <= 0 matches every port.
int IfPortMatch(const TokenSlot* tokens, int count, int32_t port);
// 1 if rule_proto is empty or equals pkt_proto upper-cased; pkt_proto is
// upper-cased in place.
int IfProtocolMatch(const char* rule_proto, char* pkt_proto);
// 1 if now lies in one of the ';'-separated segments "HH:MM:SS-HH:MM:SS"
// (start included, end excluded); an empty text matches always.
int IfTimeSegMatch(const char* text);
// The time of day as IfTimeSegMatch compares it: "HH:MM:SS\n" (out: 10 bytes).
void FormatClockTime(char* out);
// IfTimeSegMatch against a time formatted by FormatClockTime, so that a walk
// over many rules reads the clock once.
int IfTimeSegMatchAt(const char* text, const char* clock);
// The segments of a time segment text that are read; later ones are ignored.
inline constexpr int kTimeSegCapacity = 15;
// 1 if the command (upper case) is in the ';'-separated list; empty list matches.
int IfFtpCmdMatch(const char* list, const char* cmd);
// 1 if the extension (lower case, cut to 10) is in the list; an empty extension
// is looked up as "null"; empty list matches; null list or extension: 0.
int IfFileTypeMatch(const char* list, const char* ext);
// 1 if the word is in the ';'-separated keyword list; empty list matches.
int IfKeywordMatch(const char* list, const char* word);
// 1 if the limit is <= 0 or size <= limit; both signed 64-bit given as halves.
int IfFileSizeMatch(uint32_t limit_low, uint32_t limit_high, uint32_t size_low, uint32_t size_high);
// 1 if rule_dir is 2 (both) or equals dir.
int IfUporDownMatch(int rule_dir, int dir);
// 0 if the first len bytes are equal (or len <= 0); -1 if they differ or a
// pointer is null.
int CompareByte(const void* a, const void* b, int len);

// ---- Text helpers -------------------------------------------------------------

// Fold letters in place (engine build: Latin-1 letters too; daemon: ASCII).
// Return the text length (0 for null).
int Upper(char* text);
int Lowwer(char* text);
// Remove leading spaces (' ' only) within the first len characters.
void MyTrimLeft(char* text, int len);
// Remove trailing spaces counted back from position len - 1; pass the text's
// own length (a larger buffer size trims nothing).
void MyTrimRight(char* text, int len);
// Remove every space within the first len characters.
void MyTrim(char* text, int len);
// Remove every occurrence of c within the first len characters.
void MyTrimChar(char* text, int len, char c);
// Remove the leading run of c ("0012" -> "12", "000" -> "").
void EraseTextHeadChar(char* text, char c);
// Replace every old_c by new_c in place; -1 for a null text, else 0.
int ReplaceChar(char* text, char old_c, char new_c);
// Copy src into dst (dst_size bytes) with every occurrence of pattern replaced
// by replacement (empty replacement deletes). Returns 0, or -1 when a pointer
// is null, the pattern is empty or the result did not fit (dst then holds the
// part that fitted, terminated).
int strrpl(char* dst, const char* src, const char* pattern, const char* replacement,
           size_t dst_size);
// Copy every non-zero byte of in[0..count) into out (out_size bytes) and
// terminate; *out_count = bytes copied + 1. -1 when a pointer is null or out
// is too small (out then holds what fitted, terminated), else 0.
int UnicodetoMultiChar(const unsigned char* in, int count, char* out, int out_size,
                       int* out_count);

#if !ZEL_KERNEL_BUILD
// ---- Character set conversion (daemon build only) -----------------------------
//
// Converts with iconv between the named code sets (passed as written). The
// whole output is cleared first; on failure it holds what was converted before
// the failing character. 0 on success, -1 on failure (unknown code set,
// invalid input, output too small, null pointer). Converters are cached per
// thread, so concurrent calls never share one.
int code_convert(const char* from, const char* to, const char* in, size_t in_len, char* out,
                 size_t out_size);
// "unicode" -> "gb2312"
int u2g(const char* in, size_t in_len, char* out, size_t out_size);
// "utf-8" -> "gb2312"
int utf82g(const char* in, size_t in_len, char* out, size_t out_size);
// "gb2312" -> "utf-8"
int g2utf8(const char* in, size_t in_len, char* out, size_t out_size);
// "unicode" -> "utf-8"
int u2utf8(const char* in, size_t in_len, char* out, size_t out_size);
// "utf-8" -> "unicode"
int utf82u(const char* in, size_t in_len, char* out, size_t out_size);
// "gb2312" -> "utf-8" (same as g2utf8)
int g2u(const char* in, size_t in_len, char* out, size_t out_size);

// A file name as the GBK log column keeps it. code_type is the record's file
// name code (2 UTF-16LE, 3 UTF-8, else the local GBK, where bytes that are
// valid UTF-8 and no GB2312 text are read as UTF-8, as FTP clients send them
// without OPTS UTF8). A character GBK has no code for is written \uXXXX, a byte
// invalid in its code set or a control character \xHH, so no name is lost or
// empty; GB2312 and GBK text keeps every byte. Writes at most out_size - 1
// bytes and a terminator, never splitting a character; a name too long for
// that is cut in the middle, "head~.ext", keeping an extension of up to 32
// bytes. Returns the length.
size_t FileNameToGbk(const char* in, size_t in_len, int code_type, char* out, size_t out_size);
// The same name in UTF-8 for the JSON and syslog lines: read as FileNameToGbk
// reads it, with the same \xHH and lone-surrogate \uXXXX escapes (so a
// reader can tell what the bytes were), every valid character as it is, never
// cut.
std::string FileNameToUtf8(const char* in, size_t in_len, int code_type);
#endif
