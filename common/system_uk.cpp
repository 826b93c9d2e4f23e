/*
 * Supplies the primitives under the rule checks: a replaceable clock, list splitting, address,
 * time and list tests, in-place text edits and, outside the kernel build, character set
 * conversion. List texts are walked by ForEachToken, which hands out slices of the caller's text
 * to splitters and matchers alike. Shared state is small: the clock source and the zone cache are
 * single atomic words, and converters belong to one thread each. File names are decoded into
 * NameUnits and encoded again for logs, with escapes for what cannot be shown.
 */
#include "system_uk.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#if !ZEL_KERNEL_BUILD
#include <iconv.h>
#endif

namespace {

// ---- Clock -----------------------------------------------------------------

std::atomic<ClockSource> g_clock_source{nullptr};

#if ZEL_KERNEL_BUILD
// Days since 1970-01-01 to a civil date (proleptic Gregorian); no tables, no
// locks, valid for any 64-bit day count the clock can give.
void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  // Moves day 0 to 1 March of year 0, so that each counted year ends with February and a leap day
  // falls last. Day 0 of the clock traces as z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10,
  // which gives 1 January 1970.
  z += 719468;
  // Subtracting 146096 first makes the division round down for negative days: z = -1 gives era -1
  // and doe 146096, where plain division would give era 0 and a negative doe.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year; the last line adds that year.
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}
#endif

// ---- Tokens ------------------------------------------------------------------

// Walks text like the splitters do and calls fn(token, length) for every
// stored token (cut to 20 characters), at most capacity times. The token is
// not terminated; fn returns true to stop early.
template <typename Fn>
int ForEachToken(const char* text, char sep, int capacity, bool keep_empty, Fn&& fn) {
  // Returns how many tokens were handed to fn. "a;;b" yields two, or three with keep_empty, and
  // "a;" then also ends in an empty token.
  if (text == nullptr || capacity <= 0) return 0;
  int stored = 0;
  const char* start = text;
  for (const char* p = text;; ++p) {
    const char c = *p;
    if (c != sep && c != '\0') continue;
    const int len = static_cast<int>(p - start);
    if (len > 0 || keep_empty) {
      const int cut = len < kTokenSlot - 1 ? len : kTokenSlot - 1;
      // Counted before fn runs, so an early stop includes the token that caused it; ListMatch
      // relies on this. Testing capacity afterwards keeps fn from running once too often for a
      // caller's array.
      ++stored;
      if (fn(start, cut)) return stored;
      if (stored >= capacity) return stored;
    }
    if (c == '\0') return stored;
    // With a carriage return as separator, a following line feed goes with it: "a\r\nb" gives "a"
    // and "b", not "\nb". Reading p[1] stays inside the text because c is not the terminator here.
    if (sep == '\r' && p[1] == '\n') ++p;
    start = p + 1;
  }
}

int32_t TokenToNumber(const char* token, int len) {
  // Plain decimal (no sign, space or leading zero, short enough not to
  // overflow) reads alike in every base the splitters use: no strtoll.
  if (len > 0 && len <= 9 && token[0] >= '1' && token[0] <= '9') {
    // A token such as "12a" leaves this loop early with i < len and falls through to strtoll,
    // which reads 12.
    int32_t v = 0;
    int i = 0;
    for (; i < len && token[i] >= '0' && token[i] <= '9'; ++i) v = v * 10 + (token[i] - '0');
    if (i == len) return v;
  }
  // The buffer sets the precondition: len may be at most kTokenSlot - 1, which the cut in
  // ForEachToken ensures.
  char buf[kTokenSlot];
  std::memcpy(buf, token, static_cast<size_t>(len));
  buf[len] = '\0';
#if ZEL_KERNEL_BUILD
  // Base 0 honours prefixes: "010" reads 8 and "0x1F" reads 31 in this build, but 10 and 0 in the
  // other.
  const int base = 0;
#else
  const int base = 10;
#endif
  // Out-of-range values wrap to 32 bits, as a 32-bit reader would store them.
  return static_cast<int32_t>(std::strtoll(buf, nullptr, base));
}

// Parses dotted text into a zeroed 4-byte address.
void ParseDotted(const char* dotted, unsigned char* out) {
  // Clearing first gives missing octets the value 0: "10.1" becomes 10.1.0.0.
  std::memset(out, 0, 4);
  ConvertCharArraytoUintArray(dotted, '.', out, 4);
}

inline char FoldLower(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 'A' && u <= 'Z') return static_cast<char>(u + 32);
#if ZEL_KERNEL_BUILD
  // The kernel build also folds the Latin-1 capitals; 0xD7 is the multiplication sign and has no
  // lower case.
  if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return static_cast<char>(u + 32);
#endif
  return c;
}

inline char FoldUpper(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
#if ZEL_KERNEL_BUILD
  if (u >= 0xDF && u != 0xF7) return static_cast<char>(u - 32);
#endif
  return c;
}

enum class Fold { kUpper, kLower };

// A list test in one pass: 1 when some token, folded, equals value exactly,
// or when the list holds no token at all; null_result for a null list.
int ListMatch(const char* list, int capacity, Fold fold, const char* value, int null_result) {
  // Only the list is folded. The value is compared as given, so callers must pass it in the case
  // that fold names, or letters never match.
  if (list == nullptr) return null_result;
  if (value == nullptr) value = "";
  const size_t vlen = std::strlen(value);
  bool found = false;
  const int tokens = ForEachToken(list, ';', capacity, false, [&](const char* tok, int len) {
    // Whole tokens are compared: an entry "txt2" does not match "txt".
    if (static_cast<size_t>(len) != vlen) return false;
    for (int i = 0; i < len; ++i) {
      const char c = fold == Fold::kUpper ? FoldUpper(tok[i]) : FoldLower(tok[i]);
      if (c != value[i]) return false;
    }
    found = true;
    return true;
  });
  // A match also counts its token, so zero tokens means a list such as "" or ";;", which places no
  // restriction and matches any value.
  return (found || tokens == 0) ? 1 : 0;
}

// Entries past these capacities are not compared: a sixteenth command in a list has no effect.
constexpr int kCmdListCapacity = 15;
constexpr int kTypeListCapacity = 100;

}  // namespace

// ---- Clock -----------------------------------------------------------------

namespace {

// The host's UTC offset, cached for one second of the clock: the second in
// the high bits, the offset plus kZoneBias in the low kZoneBits. One word, so
// a reader never pairs a second with another second's offset.
constexpr int kZoneBits = 18;
// The bias, 131072, exceeds the seconds in a day, so a negative offset is stored as a positive
// number: +28800 becomes 159872 and -18000 becomes 113072.
constexpr int64_t kZoneBias = int64_t{1} << (kZoneBits - 1);
constexpr int64_t kZoneMask = (int64_t{1} << kZoneBits) - 1;
// -1 marks the cache as empty; a stored word is never negative.
std::atomic<int64_t> g_zone_cache{-1};

int64_t ZoneOffsetAt(int64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int64_t>(local.tm_gmtoff);
}

}  // namespace

void RefreshLocalZone() {
  // The zone is reloaded before the cache is dropped. In the other order a reader could put the
  // old zone's offset back between the two steps.
  tzset();
  g_zone_cache.store(-1, std::memory_order_relaxed);
}

int64_t LocalZoneOffset(int64_t secs) {
  const int64_t packed = g_zone_cache.load(std::memory_order_relaxed);
  // A hit needs the very same second, so a daylight saving change is seen in the second it
  // happens.
  if (secs >= 0 && packed >= 0 && (packed >> kZoneBits) == secs)
    return (packed & kZoneMask) - kZoneBias;
  const int64_t offset = ZoneOffsetAt(secs);
  // Seconds below 2^44 shifted by 18 bits stay clear of the sign bit, which the empty mark uses.
  // Anything outside these ranges is still answered, just not cached.
  if (secs >= 0 && secs < (int64_t{1} << (62 - kZoneBits)) && offset > -kZoneBias &&
      offset < kZoneBias)
    g_zone_cache.store(secs << kZoneBits | (offset + kZoneBias), std::memory_order_relaxed);
  return offset;
}

// Release here pairs with acquire in GetClockSeconds: what was set up before this call is visible
// to a thread that picks up the new source. A null source brings the default clock back.
void SetClockSource(ClockSource source) { g_clock_source.store(source, std::memory_order_release); }

int64_t DefaultClockSeconds() {
#if ZEL_KERNEL_BUILD
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
#else
  return static_cast<int64_t>(std::time(nullptr));
#endif
}

int64_t GetClockSeconds() {
  const ClockSource src = g_clock_source.load(std::memory_order_acquire);
  return src != nullptr ? src() : DefaultClockSeconds();
}

void BreakDownLocal(int64_t secs, ClockDate* out) {
  if (out == nullptr) return;
#if ZEL_KERNEL_BUILD
  const int64_t local = secs + LocalZoneOffset(secs);
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Division truncates toward zero, so times before 1970 are moved to the day below: local -1
  // becomes day -1 with 86399 seconds, 23:59:59 on 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilFromDays(days, &out->year, &out->month, &out->day);
  out->hour = static_cast<int>(rem / 3600);
  out->minute = static_cast<int>(rem / 60 % 60);
  out->second = static_cast<int>(rem % 60);
#else
  const time_t t = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&t, &local);
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec;
#endif
}

void GetClockDate(ClockDate* out) { BreakDownLocal(GetClockSeconds(), out); }

// ---- List splitters ---------------------------------------------------------

int ConvertCharArraytoCharArray(const char* text, char sep, TokenSlot* tokens, int capacity,
                                int keep_empty) {
  if (tokens == nullptr) return 0;
  int n = 0;
  return ForEachToken(text, sep, capacity, keep_empty != 0, [&](const char* tok, int len) {
    // The length is already cut to leave room for the terminator. Slots past the returned count
    // keep their old contents.
    std::memcpy(tokens[n], tok, static_cast<size_t>(len));
    tokens[n][len] = '\0';
    ++n;
    return false;
  });
}

int ConvertCharArraytoLongArray(const char* text, char sep, int32_t* numbers, int capacity) {
  if (numbers == nullptr) return 0;
  int n = 0;
  return ForEachToken(text, sep, capacity, false, [&](const char* tok, int len) {
    // Empty pieces are skipped, so numbers close up: "80;;443" gives 80 and 443 in the first two
    // places.
    numbers[n++] = TokenToNumber(tok, len);
    return false;
  });
}

int ConvertCharArraytoUintArray(const char* text, char sep, unsigned char* bytes, int capacity) {
  if (bytes == nullptr) return 0;
  int n = 0;
  return ForEachToken(text, sep, capacity, false, [&](const char* tok, int len) {
    // Only the low byte is kept: "300" is stored as 44.
    bytes[n++] = static_cast<unsigned char>(TokenToNumber(tok, len) & 0xFF);
    return false;
  });
}

// ---- Address tests ----------------------------------------------------------

int IfIPMatch(const unsigned char* a, const unsigned char* b) {
  if (a == nullptr || b == nullptr) return 0;
  return std::memcmp(a, b, 4) == 0 ? 1 : 0;
}

int IfIPMatch4(const unsigned char* a, const unsigned char* b) { return IfIPMatch(a, b); }

int IfIPMatch2(const char* dotted, const unsigned char* ip) {
  if (dotted == nullptr || ip == nullptr) return 0;
  unsigned char parsed[4];
  ParseDotted(dotted, parsed);
  return IfIPMatch(parsed, ip);
}

int IfIPMatch3(const char* dotted1, const char* dotted2) {
  if (dotted1 == nullptr || dotted2 == nullptr) return 0;
  unsigned char a[4];
  unsigned char b[4];
  ParseDotted(dotted1, a);
  ParseDotted(dotted2, b);
  return IfIPMatch(a, b);
}

int IPConvert1(const char* dotted, unsigned char* out) {
  if (dotted == nullptr || out == nullptr) return 0;
  // out is not cleared first: text with fewer than four numbers leaves the remaining bytes as the
  // caller had them.
  ConvertCharArraytoUintArray(dotted, '.', out, 4);
  return 1;
}

int IfIPSegMatch(const char* dotted, const unsigned char* ip) {
  if (dotted == nullptr || ip == nullptr) return 0;
  unsigned char parsed[4];
  ParseDotted(dotted, parsed);
  return IfIPSameNetSeg(parsed, ip);
}

int IfIPSameNetSeg(const unsigned char* a, const unsigned char* b) {
  if (a == nullptr || b == nullptr) return 0;
  // The first three octets decide, a /24 network whatever the address's own mask.
  return std::memcmp(a, b, 3) == 0 ? 1 : 0;
}

int IfIPArrayNull(const int32_t* bound) {
  if (bound == nullptr) return 1;
  return (bound[0] == 0 && bound[1] == 0 && bound[2] == 0 && bound[3] == 0) ? 1 : 0;
}

int IfIPInScopes(const int32_t* start, const int32_t* end, const unsigned char* ip) {
  // One missing bound is allowed and counts as all zero; with both missing nothing matches.
  if (ip == nullptr || (start == nullptr && end == nullptr)) return 0;
  const bool has_start = IfIPArrayNull(start) == 0;
  const bool has_end = IfIPArrayNull(end) == 0;
  auto equals = [ip](const int32_t* b, int octets) {
    for (int i = 0; i < octets; ++i)
      if (b[i] != ip[i]) return false;
    return true;
  };
  // All-zero bounds mean any address, and a single set bound means exactly that address.
  if (!has_start && !has_end) return 1;
  if (has_start && !has_end) return equals(start, 4) ? 1 : 0;
  if (!has_start) return equals(end, 4) ? 1 : 0;
  if (!equals(start, 3)) return 0;
  const int32_t lo = start[3] < end[3] ? start[3] : end[3];
  const int32_t hi = start[3] < end[3] ? end[3] : start[3];
  return (ip[3] >= lo && ip[3] <= hi) ? 1 : 0;
}

int IfMacMatch(const unsigned char* a, const unsigned char* b) {
  if (a == nullptr || b == nullptr) return 0;
  return std::memcmp(a, b, 6) == 0 ? 1 : 0;
}

int IfMacMatch2(const char* text, const unsigned char* mac) {
  if (text == nullptr || mac == nullptr) return 0;
  // The address is written as six lower-case pairs joined by dashes, so text using colons or
  // dropping a leading zero does not match.
  static constexpr char kHex[] = "0123456789abcdef";
  char formatted[18];
  for (int i = 0; i < 6; ++i) {
    formatted[i * 3] = kHex[mac[i] >> 4];
    formatted[i * 3 + 1] = kHex[mac[i] & 0xF];
    formatted[i * 3 + 2] = i < 5 ? '-' : '\0';
  }
  // Eighteen places include the terminator, so longer text fails at the last one, and shorter text
  // fails at its own terminator before anything behind it is read.
  for (int i = 0; i < 18; ++i) {
    // Compare lower-cased text, terminator included, without copying it.
    const char c = text[i];
    const char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lc != formatted[i]) return 0;
    if (c == '\0') break;
  }
  return 1;
}

// ---- Other tests ------------------------------------------------------------

int IfPortMatch(const TokenSlot* tokens, int count, int32_t port) {
  // No tokens means no port restriction.
  if (tokens == nullptr || count <= 0) return 1;
  for (int i = 0; i < count; ++i) {
    // A slot may lack its terminator in a record from outside; read 20 at most.
    char tok[kTokenSlot];
    std::memcpy(tok, tokens[i], kTokenSlot - 1);
    tok[kTokenSlot - 1] = '\0';
    int32_t nums[15];
    const int n = ConvertCharArraytoLongArray(tok, '-', nums, 15);
    // A token without a number, such as an empty one, also admits every port.
    if (n == 0) return 1;
    if (n == 1) {
      if (port == nums[0]) return 1;
      continue;
    }
    // A range may be written backwards: "8080-8000" covers 8000 to 8080. Numbers after the second
    // are ignored.
    const int32_t lo = nums[0] < nums[1] ? nums[0] : nums[1];
    const int32_t hi = nums[0] < nums[1] ? nums[1] : nums[0];
    if (port >= lo && port <= hi) return 1;
  }
  return 0;
}

int IfProtocolMatch(const char* rule_proto, char* pkt_proto) {
  if (rule_proto == nullptr) return 0;
  if (rule_proto[0] == '\0') return 1;
  if (pkt_proto == nullptr) return 0;
  // Changes the caller's buffer, which must be writable. The rule's text is not folded and has to
  // be in upper case already.
  Upper(pkt_proto);
  return std::strcmp(rule_proto, pkt_proto) == 0 ? 1 : 0;
}

void FormatClockTime(char* out) {
  // out needs 10 bytes: eight for the time, one for the line feed and one for the terminator.
  if (out == nullptr) return;
  ClockDate now{};
  GetClockDate(&now);
  // The trailing line feed makes the end second of a segment exclusive.
  const int parts[3] = {now.hour, now.minute, now.second};
  for (int i = 0; i < 3; ++i) {
    out[i * 3] = static_cast<char>('0' + parts[i] / 10 % 10);
    out[i * 3 + 1] = static_cast<char>('0' + parts[i] % 10);
    out[i * 3 + 2] = i < 2 ? ':' : '\n';
  }
  out[9] = '\0';
}

int IfTimeSegMatchAt(const char* text, const char* clock) {
  if (text == nullptr || clock == nullptr) return 0;
  if (text[0] == '\0') return 1;
  bool matched = false;
  const int tokens = ForEachToken(text, ';', kTimeSegCapacity, false, [&](const char* tok, int len) {
    char seg[kTokenSlot];
    std::memcpy(seg, tok, static_cast<size_t>(len));
    seg[len] = '\0';
    TokenSlot halves[2] = {};
    // A token without two halves is skipped but still counted, so a list holding only such tokens
    // matches no time, unlike an empty list.
    if (ConvertCharArraytoCharArray(seg, '-', halves, 2, 0) != 2) return false;
    // Text order equals time order only with two-digit fields. At noon the clock reads
    // "12:00:00\n": a start of "12:00:00" sorts before it and matches, an end of "12:00:00" sorts
    // before it and does not. Start must not follow end, so a span over midnight needs two
    // segments.
    if (std::strncmp(halves[0], clock, 20) <= 0 && std::strncmp(halves[1], clock, 20) >= 0) {
      matched = true;
      return true;
    }
    return false;
  });
  return (matched || tokens == 0) ? 1 : 0;
}

int IfTimeSegMatch(const char* text) {
  if (text == nullptr) return 0;
  if (text[0] == '\0') return 1;
  char clock[10];
  FormatClockTime(clock);
  return IfTimeSegMatchAt(text, clock);
}

int IfFtpCmdMatch(const char* list, const char* cmd) {
  // A null list admits every command. cmd must come in upper case, as CheckFtpCmd prepares it.
  return ListMatch(list, kCmdListCapacity, Fold::kUpper, cmd, 1);
}

int IfFileTypeMatch(const char* list, const char* ext) {
  if (list == nullptr || ext == nullptr) return 0;
  char value[11];
  // A file without an extension is matched by the list entry "null".
  if (ext[0] == '\0') {
    std::memcpy(value, "null", 5);
  } else {
    size_t n = strnlen(ext, 10);
    std::memcpy(value, ext, n);
    value[n] = '\0';
  }
  return ListMatch(list, kTypeListCapacity, Fold::kLower, value, 0);
}

int IfKeywordMatch(const char* list, const char* word) {
  return ListMatch(list, kTypeListCapacity, Fold::kLower, word, 1);
}

int IfFileSizeMatch(uint32_t limit_low, uint32_t limit_high, uint32_t size_low, uint32_t size_high) {
  // The halves are joined as unsigned values, so a low half with its top bit set does not spill
  // into the high half. A size equal to the limit passes.
  const auto limit = static_cast<int64_t>((static_cast<uint64_t>(limit_high) << 32) | limit_low);
  const auto size = static_cast<int64_t>((static_cast<uint64_t>(size_high) << 32) | size_low);
  return (limit <= 0 || size <= limit) ? 1 : 0;
}

int IfUporDownMatch(int rule_dir, int dir) { return (rule_dir == 2 || rule_dir == dir) ? 1 : 0; }

int CompareByte(const void* a, const void* b, int len) {
  // Unlike the If tests, 0 means equal here, and a zero length is equal even for null pointers.
  if (len <= 0) return 0;
  if (a == nullptr || b == nullptr) return -1;
  return std::memcmp(a, b, static_cast<size_t>(len)) == 0 ? 0 : -1;
}

// ---- Text helpers -------------------------------------------------------------

int Upper(char* text) {
  if (text == nullptr) return 0;
  int n = 0;
  for (; text[n] != '\0'; ++n) text[n] = FoldUpper(text[n]);
  return n;
}

int Lowwer(char* text) {
  if (text == nullptr) return 0;
  int n = 0;
  for (; text[n] != '\0'; ++n) text[n] = FoldLower(text[n]);
  return n;
}

namespace {

// Drops the characters for which drop() holds from the first len characters,
// in place; what follows them (up to the terminator) moves along.
template <typename Drop>
void CompactPrefix(char* text, int len, Drop&& drop) {
  if (text == nullptr || len <= 0) return;
  // The prefix ends at the terminator if that comes before len, so len may exceed the text.
  const size_t span = strnlen(text, static_cast<size_t>(len));
  size_t w = 0;
  for (size_t r = 0; r < span; ++r)
    if (!drop(r, text[r])) text[w++] = text[r];
  if (w == span) return;
  // Source and target overlap, hence memmove; the extra byte carries the terminator along.
  std::memmove(text + w, text + span, std::strlen(text + span) + 1);
}

}  // namespace

void MyTrimLeft(char* text, int len) {
  // Goes false at the first other character, so spaces after it stay.
  bool leading = true;
  CompactPrefix(text, len, [&](size_t, char c) {
    if (leading && c == ' ') return true;
    leading = false;
    return false;
  });
}

void MyTrimRight(char* text, int len) {
  if (text == nullptr || len <= 0) return;
  int i = len - 1;
  // Position len - 1 past the terminator holds no text: nothing to trim.
  if (strnlen(text, static_cast<size_t>(len)) < static_cast<size_t>(len)) return;
  while (i >= 0 && text[i] == ' ') --i;
  // Without trailing spaces i + 1 equals len, so the text is cut to len characters in any case:
  // "ab  cd" with len 4 becomes "ab". The buffer must hold len + 1 bytes.
  text[i + 1] = '\0';
}

// Removes inner spaces as well: " a b " with len 5 becomes "ab".
void MyTrim(char* text, int len) { MyTrimChar(text, len, ' '); }

void MyTrimChar(char* text, int len, char c) {
  if (c == '\0') return;
  CompactPrefix(text, len, [c](size_t, char x) { return x == c; });
}

void EraseTextHeadChar(char* text, char c) {
  // A terminator as c would carry the loop below past the end of the text.
  if (text == nullptr || c == '\0') return;
  size_t n = 0;
  while (text[n] == c) ++n;
  if (n > 0) std::memmove(text, text + n, std::strlen(text + n) + 1);
}

int ReplaceChar(char* text, char old_c, char new_c) {
  if (text == nullptr) return -1;
  for (char* p = text; *p != '\0'; ++p)
    if (*p == old_c) *p = new_c;
  return 0;
}

int strrpl(char* dst, const char* src, const char* pattern, const char* replacement,
           size_t dst_size) {
  if (dst == nullptr || dst_size == 0) return -1;
  dst[0] = '\0';
  // An empty pattern is found at every position without advancing p, so the loop would insert
  // replacements until dst was full.
  if (src == nullptr || pattern == nullptr || replacement == nullptr || pattern[0] == '\0')
    return -1;
  const size_t plen = std::strlen(pattern);
  const size_t rlen = std::strlen(replacement);
  size_t w = 0;
  auto put = [&](const char* s, size_t n) {
    // One byte is held back for the terminator. put copies what fits and reports whether that was
    // everything, so a failed call still leaves a terminated beginning of the result.
    const size_t room = dst_size - 1 - w;
    const size_t k = n < room ? n : room;
    std::memcpy(dst + w, s, k);
    w += k;
    return k == n;
  };
  bool fits = true;
  const char* p = src;
  while (fits) {
    const char* hit = std::strstr(p, pattern);
    if (hit == nullptr) {
      fits = put(p, std::strlen(p));
      break;
    }
    fits = put(p, static_cast<size_t>(hit - p)) && put(replacement, rlen);
    // The search goes on behind the hit and only in src, so inserted text is not replaced again:
    // "aaa" with "aa" turned into "b" gives "ba".
    p = hit + plen;
  }
  dst[w] = '\0';
  return fits ? 0 : -1;
}

int UnicodetoMultiChar(const unsigned char* in, int count, char* out, int out_size,
                       int* out_count) {
  if (in == nullptr || out == nullptr || out_count == nullptr || out_size <= 0) return -1;
  int w = 0;
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    // Dropping zero bytes reduces two-byte ASCII to single bytes: 41 00 42 00 becomes "AB" with
    // out_count 3, terminator included. A zero byte needs no room, so trailing ones cannot cause a
    // failure.
    if (in[i] == 0) continue;
    if (w >= out_size - 1) {
      rc = -1;
      break;
    }
    out[w++] = static_cast<char>(in[i]);
  }
  out[w] = '\0';
  *out_count = w + 1;
  return rc;
}

#if !ZEL_KERNEL_BUILD
// ---- Character set conversion -------------------------------------------------

namespace {

// A few converters per thread, opened on first use and closed at thread exit;
// no converter is ever shared between threads, so no lock is needed.
class IconvCache {
 public:
  IconvCache() = default;
  // A copy would hold the same descriptors and close them a second time.
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() {
    for (auto& e : entries_)
      if (e.cd != kNone) iconv_close(e.cd);
  }

  // A reset converter, or kNone when the pair cannot be opened.
  iconv_t Get(const char* from, const char* to) {
    // Names too long for an Entry are still opened, but not kept; Owns then tells code_convert to
    // close the converter.
    const bool cacheable = std::strlen(from) < kName && std::strlen(to) < kName;
    if (cacheable) {
      for (auto& e : entries_) {
        if (e.cd != kNone && std::strcmp(e.from, from) == 0 && std::strcmp(e.to, to) == 0) {
          // Clears conversion state left by an earlier call that failed midway.
          iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
          return e.cd;
        }
      }
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == kNone || !cacheable) return cd;
    // Slots are reused in turn, and the converter opened longest ago is closed. A descriptor from
    // Get must therefore not be kept across another Get.
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    if (slot.cd != kNone) iconv_close(slot.cd);
    slot.cd = cd;
    std::memcpy(slot.from, from, std::strlen(from) + 1);
    std::memcpy(slot.to, to, std::strlen(to) + 1);
    return cd;
  }

  // Whether cd belongs to the cache (otherwise the caller closes it).
  bool Owns(iconv_t cd) const {
    for (const auto& e : entries_)
      if (e.cd == cd) return true;
    return false;
  }

  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

 private:
  static constexpr size_t kName = 32;
  static constexpr int kEntries = 8;
  struct Entry {
    char from[kName] = {};
    char to[kName] = {};
    iconv_t cd = kNone;
  };
  Entry entries_[kEntries];
  int next_ = 0;
};

thread_local IconvCache t_iconv;

}  // namespace

int code_convert(const char* from, const char* to, const char* in, size_t in_len, char* out,
                 size_t out_size) {
  if (from == nullptr || to == nullptr || out == nullptr || out_size == 0) return -1;
  // Zeroing the whole buffer terminates the result wherever conversion stops.
  std::memset(out, 0, out_size);
  if (in == nullptr) return -1;
  iconv_t cd = t_iconv.Get(from, to);
  if (cd == IconvCache::kNone) return -1;
  char* inp = const_cast<char*>(in);
  size_t inleft = in_len;
  char* outp = out;
  size_t outleft = out_size - 1;  // keep room for the terminator
  size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
  // Writes out any closing shift sequence that the target encoding needs; it can fail for lack of
  // room like the conversion itself.
  if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &outp, &outleft);
  if (!t_iconv.Owns(cd)) iconv_close(cd);
  // After a failure out still holds what was converted up to that point.
  return rc == static_cast<size_t>(-1) ? -1 : 0;
}

int u2g(const char* in, size_t in_len, char* out, size_t out_size) {
  return code_convert("unicode", "gb2312", in, in_len, out, out_size);
}
int utf82g(const char* in, size_t in_len, char* out, size_t out_size) {
  return code_convert("utf-8", "gb2312", in, in_len, out, out_size);
}
int g2utf8(const char* in, size_t in_len, char* out, size_t out_size) {
  return code_convert("gb2312", "utf-8", in, in_len, out, out_size);
}
int u2utf8(const char* in, size_t in_len, char* out, size_t out_size) {
  return code_convert("unicode", "utf-8", in, in_len, out, out_size);
}
int utf82u(const char* in, size_t in_len, char* out, size_t out_size) {
  return code_convert("utf-8", "unicode", in, in_len, out, out_size);
}
int g2u(const char* in, size_t in_len, char* out, size_t out_size) {
  return g2utf8(in, in_len, out, out_size);
}

namespace {

// One decoded unit of a name: a code point, or a byte its code set rejects.
struct NameUnit {
  uint32_t value;
  bool raw;
};

bool IfGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool IfGbkTrail(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

// Length of the strict UTF-8 sequence at p (code point in *cp), 0 when invalid.
size_t Utf8Sequence(const unsigned char* p, size_t left, uint32_t* cp) {
  unsigned char c = p[0];
  size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (n == 0 || n > left) return 0;
  // The mask strips the length bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E4
  // B8 AD then builds up to 0x4E2D.
  uint32_t v = n == 1 ? c : c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by length, kMin refuses overlong forms: E0 80 80 would decode to 0 where three bytes
  // must give at least 0x800.
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

std::vector<NameUnit> DecodeUtf8(const unsigned char* p, size_t len) {
  std::vector<NameUnit> out;
  for (size_t i = 0; i < len;) {
    uint32_t cp = 0;
    size_t n = Utf8Sequence(p + i, len - i, &cp);
    if (n == 0) {
      // Only one byte is given up, so decoding picks up again at the next valid sequence.
      out.push_back({p[i++], true});
    } else {
      out.push_back({cp, false});
      i += n;
    }
  }
  return out;
}

std::vector<NameUnit> DecodeUtf16le(const unsigned char* p, size_t len) {
  std::vector<NameUnit> out;
  size_t i = 0;
  for (; i + 1 < len; i += 2) {
    uint32_t u = p[i] | (p[i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < len) {
      uint32_t low = p[i + 2] | (p[i + 3] << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The pair takes four
        // bytes: two are added here and two by the loop.
        out.push_back({0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), false});
        i += 2;
        continue;
      }
    }
    out.push_back({u, false});  // a lone surrogate is escaped when encoded
  }
  // An odd last byte is half a unit and is kept as a raw byte.
  if (i < len) out.push_back({p[i], true});
  return out;
}

// GBK pairs decoded one at a time, so that one bad pair costs only itself.
std::vector<NameUnit> DecodeGbk(const unsigned char* p, size_t len) {
  std::vector<NameUnit> out;
  for (size_t i = 0; i < len;) {
    if (p[i] < 0x80) {
      out.push_back({p[i++], false});
      continue;
    }
    char wide[8];
    uint32_t cp = 0;
    // The four converted bytes are copied straight into cp, which assumes a little-endian host. If
    // a pair fails, its first byte alone becomes raw and the second is examined afresh.
    if (i + 1 < len && IfGbkLead(p[i]) && IfGbkTrail(p[i + 1]) &&
        code_convert("GBK", "UTF-32LE", reinterpret_cast<const char*>(p + i), 2, wide, sizeof wide) == 0 &&
        (std::memcpy(&cp, wide, sizeof cp), cp != 0)) {
      out.push_back({cp, false});
      i += 2;
    } else {
      out.push_back({p[i++], true});
    }
  }
  return out;
}

// GB2312 text read as GBK: every pair in the rows and columns GB2312 uses.
bool IfGb2312Text(const unsigned char* p, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (p[i] < 0x80) continue;
    if (i + 1 >= len || p[i] < 0xA1 || p[i] > 0xF7 || p[i + 1] < 0xA1 || p[i + 1] > 0xFE) return false;
    ++i;
  }
  return true;
}

// Valid UTF-8 with at least one multi-byte character.
bool IfUtf8Text(const unsigned char* p, size_t len) {
  bool multi = false;
  for (size_t i = 0; i < len;) {
    uint32_t cp = 0;
    size_t n = Utf8Sequence(p + i, len - i, &cp);
    if (n == 0) return false;
    multi = multi || n > 1;
    i += n;
  }
  // Plain ASCII gives false and goes to the GBK decoder, which reads it the same way.
  return multi;
}

std::string EncodeGbkUnit(const NameUnit& u) {
  char text[16];
  if (u.raw || u.value < 0x20 || u.value == 0x7F) {
    std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(u.value & 0xFF));
    return text;
  }
  if (u.value < 0x80) return std::string(1, static_cast<char>(u.value));
  char gbk[8];
  uint32_t cp = u.value;
  if (code_convert("UTF-32LE", "GBK", reinterpret_cast<const char*>(&cp), sizeof cp, gbk, sizeof gbk) == 0 &&
      gbk[0] != '\0')
    return gbk;
  std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(u.value));
  return text;
}

// The same escapes as the GBK column, so a name reads alike in every log;
// UTF-8 carries every other character as it is.
void AppendUtf8Unit(std::string& out, const NameUnit& u) {
  char text[16];
  uint32_t cp = u.value;
  if (u.raw || cp < 0x20 || cp == 0x7F) {
    std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned>(cp & 0xFF));
    out += text;
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(cp));
    out += text;
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // 0x4E2D splits into 4, 0x38 and 0x2D and is written as E4 B8 AD.
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<NameUnit> DecodeName(const unsigned char* p, size_t len, int code_type) {
  if (code_type == NAME_CODE_UTF16LE) return DecodeUtf16le(p, len);
  if (code_type == NAME_CODE_UTF8) return DecodeUtf8(p, len);
  // Some bytes are valid both ways: C2 A1 is a GB2312 pair and a UTF-8 character. GB2312 is tested
  // first and wins; UTF-8 is taken only when the text cannot be GB2312.
  if (!IfGb2312Text(p, len) && IfUtf8Text(p, len)) return DecodeUtf8(p, len);
  return DecodeGbk(p, len);
}

}  // namespace

std::string FileNameToUtf8(const char* in, size_t in_len, int code_type) {
  std::string out;
  if (!in) return out;
  for (const NameUnit& u : DecodeName(reinterpret_cast<const unsigned char*>(in), in_len, code_type))
    AppendUtf8Unit(out, u);
  return out;
}

// Longest extension (with its dot) a name cut to fit keeps.
constexpr size_t kKeptExtensionBytes = 32;

size_t FileNameToGbk(const char* in, size_t in_len, int code_type, char* out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  std::memset(out, 0, out_size);
  if (!in) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  std::vector<NameUnit> units = DecodeName(p, in_len, code_type);
  // One piece per unit, so a cut falls between pieces and never splits a GBK pair or an escape.
  std::vector<std::string> pieces;
  size_t total = 0;
  for (const NameUnit& u : units) {
    pieces.push_back(EncodeGbkUnit(u));
    total += pieces.back().size();
  }
  const size_t room = out_size - 1;
  size_t n = 0;
  auto put = [&](const std::string& piece) {
    std::memcpy(out + n, piece.data(), piece.size());
    n += piece.size();
  };
  // Too long: cut in the middle and mark it with '~', so that the extension,
  // which tells what the file is, stays in the log.
  size_t ext = pieces.size();
  if (total > room) {
    size_t ext_bytes = 0;
    // Searches backwards for the last dot and stops before index 0, so a name like ".profile" is
    // not taken for an extension.
    for (size_t i = pieces.size(); i-- > 1;) {
      ext_bytes += pieces[i].size();
      if (ext_bytes > kKeptExtensionBytes) break;
      if (pieces[i] == ".") {
        ext = i;
        break;
      }
    }
  }
  size_t tail = 0;
  for (size_t i = ext; i < pieces.size(); ++i) tail += pieces[i].size();
  // The extension and the mark must fit together; otherwise the name is simply cut at the end,
  // without a mark.
  if (tail + 1 > room) {
    ext = pieces.size();
    tail = 0;
  }
  // With out_size 21 and a 30-byte ASCII name ending in ".txt", room is 20 and tail 4, leaving 15
  // bytes for the head: 15 + 1 + 4 = 20.
  const size_t head_room = ext < pieces.size() ? room - tail - 1 : room;
  for (size_t i = 0; i < ext; ++i) {
    // Stops at the first piece that does not fit; trying later, smaller ones would leave a gap in
    // the name.
    if (n + pieces[i].size() > head_room) break;
    put(pieces[i]);
  }
  if (ext < pieces.size()) {
    put("~");
    for (size_t i = ext; i < pieces.size(); ++i) put(pieces[i]);
  }
  // The length leaves out the terminator, which the zeroed buffer supplies because n never exceeds
  // room.
  return n;
}
#endif
