/*
 * Judges one transfer or FTP command against a rule table. The public checks take a FileRulesView,
 * or the globals as one, and ask RuleApplies in table order which rules cover the addresses, time,
 * direction and type. Type and command checks share WalkPassStop, where a stop rule wins and the
 * default action counts only if no rule applied; the size and name-date checks test a limit in
 * each applying rule. Content scanning uses no rules: it keeps its progress in the caller's
 * TextCheckState, so chunks must arrive in stream order.
 */
#include "rules_check_uk.h"

#include <cstring>
#include <limits>

#include "system_uk.h"

FileRulesInfo g_FileRulesInfos[kMaxFileRules] = {};
int g_nFileRulesCnt = 0;
OtherMonitorParam g_OtherMonitorParam = {};
std::atomic<int32_t> g_bPauseMonitor{0};

namespace {

constexpr int kApplies = 0;
constexpr int kNotApplies = -1;
constexpr int kPass = 0;

// A text field of a record that arrived from outside may lack its terminator;
// such a field is read from a terminated copy.
template <size_t N>
const char* Terminated(const char (&field)[N], char (&copy)[N + 1]) {
  // The result points into the field itself or into copy, so copy must live as long as the result
  // is used. Its extra byte lets a field filled with N characters keep them all.
  if (std::memchr(field, '\0', N) != nullptr) return field;
  std::memcpy(copy, field, N);
  copy[N] = '\0';
  return copy;
}

// Keeps a bad count from walking past the table: -3 gives 0, kMaxFileRules + 5 gives
// kMaxFileRules.
int ClampCount(int count) {
  if (count < 0) return 0;
  return count > kMaxFileRules ? kMaxFileRules : count;
}

inline bool Empty(const char* s) { return s == nullptr || s[0] == '\0'; }

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days of month in the given year (February by the calendar).
int CalendarMonthDays(int month, int year) {
  if (month == 2) return IsLeapYear(year) ? 29 : 28;
  return GetMonthDays(month);
}

// Digits only, as checked by the caller; the empty text reads 0.
int Decimal(const char* digits) {
  int v = 0;
  for (; *digits != '\0'; ++digits) v = v * 10 + (*digits - '0');
  return v;
}

// Reads the MMDD prefix of a name; -2 when it is no valid date.
int NameDateDistance(const char* name) {
  constexpr int kInvalid = -2;
  if (strnlen(name, 4) < 4) return kInvalid;
  for (int i = 0; i < 4; ++i)
    if (name[i] < '0' || name[i] > '9') return kInvalid;
  char mm[3] = {name[0], name[1], '\0'};
  char dd[3] = {name[2], name[3], '\0'};
  // Stripping turns "08" into "8" and "00" into the empty text, which reads 0 and fails the range
  // test below.
  EraseTextHeadChar(mm, '0');
  EraseTextHeadChar(dd, '0');
  const int month = Decimal(mm);
  const int day = Decimal(dd);
  // GetMonthDays allows 29 days for February in any year, so 0229 gets through here;
  // CalcuteDateDiff refuses it outside leap years.
  if (month < 1 || month > 12 || day < 1 || day > GetMonthDays(month)) return kInvalid;
  const int diff = CalcuteDateDiff(month, day);
  // CalcuteDateDiff gives -1 for past and impossible dates alike; both refuse.
  return diff < 0 ? kInvalid : diff;
}

}  // namespace

FileRulesView GlobalFileRules() {
  return FileRulesView{g_FileRulesInfos, g_nFileRulesCnt, &g_OtherMonitorParam};
}

namespace {

// The time of day, read once per check however many rules ask for it.
class RuleClock {
 public:
  // Filled on the first call, so the rules of one check all compare against the same second, and a
  // check without time segments never reads the clock.
  const char* Text() {
    if (!ready_) {
      FormatClockTime(text_);
      ready_ = true;
    }
    return text_;
  }

 private:
  char text_[10] = {};
  bool ready_ = false;
};

int RuleApplies(const FileRulesInfo* rule, const char* ext, const char* cmd,
                const unsigned char* src, const unsigned char* dst, int dir, int kind,
                RuleClock& clock) {
  // All conditions must hold. The integer tests come first, so a forbidden rule or one of another
  // kind costs no list parsing.
  if (rule == nullptr || rule->rules_forbid != 0 || rule->rulestype != kind) return kNotApplies;
  if (IfIPInScopes(rule->src_ip_start, rule->src_ip_end, src) == 0) return kNotApplies;
  if (IfIPInScopes(rule->dst_ip_start, rule->dst_ip_end, dst) == 0) return kNotApplies;
  char timesegs[sizeof rule->timesegs + 1];
  const char* segs = Terminated(rule->timesegs, timesegs);
  if (segs[0] != '\0' && IfTimeSegMatchAt(segs, clock.Text()) == 0) return kNotApplies;
  switch (kind) {
    case RULES_FTP_FILE:
    case RULES_SMB_FILE:
    case RULES_SFT_FILE: {
      // File kinds look at direction and extension and ignore cmd; the command kind looks at cmd
      // alone, which is why CheckFtpCmd can pass -1 and an empty extension.
      if (IfUporDownMatch(rule->control_dir, dir) == 0) return kNotApplies;
      char types[sizeof rule->filetypes + 1];
      return IfFileTypeMatch(Terminated(rule->filetypes, types), ext) != 0 ? kApplies
                                                                          : kNotApplies;
    }
    case RULES_FTP_CMD: {
      char cmds[sizeof rule->ftpcmds + 1];
      return IfFtpCmdMatch(Terminated(rule->ftpcmds, cmds), cmd) != 0 ? kApplies : kNotApplies;
    }
    default:
      return kNotApplies;
  }
}

// Walks the rules that apply and gives the verdict of a type or command check.
int WalkPassStop(const FileRulesView& view, const char* ext, const char* cmd,
                 const unsigned char* src, const unsigned char* dst, int dir, int kind,
                 int default_action) {
  // Records that a non-stop rule applied, which lifts the default action without ending the walk.
  // With default_action 1, no applying rule gives -1, an applying rule with control_way 0 gives 0,
  // and a later one with control_way 1 still gives 1.
  bool any = false;
  RuleClock clock;
  const int n = ClampCount(view.count);
  for (int i = 0; i < n; ++i) {
    const FileRulesInfo& rule = view.rules[i];
    if (RuleApplies(&rule, ext, cmd, src, dst, dir, kind, clock) != kApplies) continue;
    if (rule.control_way == 1) return 1;
    any = true;
  }
  if (any) return kPass;
  return default_action != 0 ? -1 : kPass;
}

}  // namespace

int CheckFileRulesMatch(const FileRulesInfo* rule, const char* ext, const char* cmd,
                        const unsigned char* src, const unsigned char* dst, int dir, int kind) {
  RuleClock clock;
  return RuleApplies(rule, ext, cmd, src, dst, dir, kind, clock);
}

int CheckFileExtName(const FileRulesView& view, const char* ext, const unsigned char* src,
                     const unsigned char* dst, int dir, int kind) {
  // Missing settings or a switched-off type check pass at once. An empty extension does go on:
  // IfFileTypeMatch compares it as "null".
  if (view.param == nullptr || view.param->ftpcheckfiletype == 0 || ext == nullptr) return kPass;
  return WalkPassStop(view, ext, nullptr, src, dst, dir, kind,
                      view.param->default_ftpfiletype_action);
}

int CheckFileExtName(const char* ext, const unsigned char* src, const unsigned char* dst, int dir,
                     int kind) {
  return CheckFileExtName(GlobalFileRules(), ext, src, dst, dir, kind);
}

int CheckFtpCmd(const FileRulesView& view, const char* cmd, const unsigned char* src,
                const unsigned char* dst) {
  if (Empty(cmd)) return kPass;
  // Commands are case-insensitive and the rules' lists are read in upper
  // case, so a stop rule on DELE refuses "dele" too. A longer command than
  // kept here is longer than any list entry as well.
  char upper[64];
  size_t n = strnlen(cmd, sizeof upper - 1);
  for (size_t i = 0; i < n; ++i)
    upper[i] = cmd[i] >= 'a' && cmd[i] <= 'z' ? static_cast<char>(cmd[i] - 'a' + 'A') : cmd[i];
  upper[n] = '\0';
  // Without settings the rules are still walked; only the default action falls back to pass.
  const int default_action = view.param != nullptr ? view.param->default_ftpcmd_action : 0;
  return WalkPassStop(view, "", upper, src, dst, -1, RULES_FTP_CMD, default_action);
}

int CheckFtpCmd(const char* cmd, const unsigned char* src, const unsigned char* dst) {
  return CheckFtpCmd(GlobalFileRules(), cmd, src, dst);
}

int CheckFileSize(const FileRulesView& view, const char* ext, uint32_t size_low,
                  uint32_t size_high, const unsigned char* src, const unsigned char* dst, int dir,
                  int kind, int* has_limit) {
  const int n = ClampCount(view.count);
  if (Empty(ext) || n == 0) return kPass;
  // The largest KB count whose bytes still fit a signed 64-bit value: 9007199254740991 * 1024 is
  // just below 2^63.
  constexpr int64_t kMaxKb = std::numeric_limits<int64_t>::max() / 1024;
  RuleClock clock;
  for (int i = 0; i < n; ++i) {
    const FileRulesInfo& rule = view.rules[i];
    if (RuleApplies(&rule, ext, "", src, dst, dir, kind, clock) != kApplies) continue;
    // Set before the limit is judged, so a negative limit sets it too. It is not cleared here; the
    // caller must zero it first.
    if (rule.file_max_size != 0 && has_limit != nullptr) *has_limit = 1;
    // A limit of 0 or less never refuses; one too large to count in bytes
    // cannot be exceeded. Neither is multiplied, so neither can overflow.
    if (rule.file_max_size <= 0 || rule.file_max_size > kMaxKb) continue;
    // A limit of 5000000 KB is 5120000000 bytes, handed over as high half 1 and low half
    // 825032704.
    const auto limit = static_cast<uint64_t>(rule.file_max_size * 1024);
    if (IfFileSizeMatch(static_cast<uint32_t>(limit), static_cast<uint32_t>(limit >> 32), size_low,
                        size_high) == 0)
      return 1;
  }
  return kPass;
}

int CheckFileSize(const char* ext, uint32_t size_low, uint32_t size_high, const unsigned char* src,
                  const unsigned char* dst, int dir, int kind, int* has_limit) {
  return CheckFileSize(GlobalFileRules(), ext, size_low, size_high, src, dst, dir, kind,
                       has_limit);
}

int CheckFileNameDays(const FileRulesView& view, const char* ext, const char* name,
                      const unsigned char* src, const unsigned char* dst, int dir, int kind) {
  const int n = ClampCount(view.count);
  if (Empty(name) || n == 0) return kPass;
  bool read = false;
  int distance = -2;
  RuleClock clock;
  for (int i = 0; i < n; ++i) {
    const FileRulesInfo& rule = view.rules[i];
    if (rule.filename_days <= 0) continue;
    if (RuleApplies(&rule, ext, "", src, dst, dir, kind, clock) != kApplies) continue;
    // The name is parsed once, when the first rule with a day limit applies; without such a rule
    // an undated name passes.
    if (!read) {
      distance = NameDateDistance(name);
      read = true;
    }
    // Today counts as the first day: with filename_days 3, distances 0, 1 and 2 pass, while 3 is
    // refused because 3 < 4. A negative distance, from a past date or no date, is refused by any
    // applying rule with a day limit.
    if (distance < 0 || rule.filename_days < distance + 1) return -1;
  }
  return kPass;
}

int CheckFileNameDays(const char* ext, const char* name, const unsigned char* src,
                      const unsigned char* dst, int dir, int kind) {
  return CheckFileNameDays(GlobalFileRules(), ext, name, src, dst, dir, kind);
}

int IfNeedCheckContent(const char* ext) {
  // The comparison is exact, so "TXT" gives 0; CheckFileData folds the extension before asking.
  return (ext != nullptr && std::strcmp(ext, "txt") == 0) ? 1 : 0;
}

int CheckFileData(const unsigned char* data, int len, const char* ext, TextCheckState* state) {
  if (len <= 0 || data == nullptr || state == nullptr || Empty(ext)) return kPass;
  char folded[11];
  const size_t n = strnlen(ext, 10);
  std::memcpy(folded, ext, n);
  folded[n] = '\0';
  Lowwer(folded);
  if (IfNeedCheckContent(folded) == 0) return kPass;
  return CheckTXTData(state, data, len);
}

int CheckTxtCodeType(const unsigned char* data, int len) {
  if (data == nullptr) return 1;
  if (len >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) return 3;
  if (len >= 2 && data[0] == 0xFF && data[1] == 0xFE) return 2;
  return 1;
}

namespace {

inline bool IllegalPair(unsigned char first, unsigned char second) {
  // The scan passes only first bytes of 0x80 and above, so of the leads just 0x80 and 0xFF fail
  // here. D6 D0 is a legal pair; D6 20 is not.
  return first < 0x81 || first == 0xFF || second < 0x40 || second == 0x7F || second == 0xFF;
}

}  // namespace

int CheckTXTData(TextCheckState* state, const unsigned char* data, int len) {
  if (state == nullptr || data == nullptr || len < 1) return kPass;
  if (state->classified == 0) {
    state->classified = 1;
    const int code = CheckTxtCodeType(data, len);
    if (code == 2 || code == 3) return kPass;
  }
  int i = 0;
  // Joins a pair split between chunks: a lead D6 held from the last chunk is judged with this
  // chunk's first byte, and the scan then starts at index 1 so that byte is not read again.
  if (state->byte_held != 0 && state->illegal_count <= 0) {
    if (IllegalPair(static_cast<unsigned char>(state->held_byte), data[0]))
      state->illegal_count += 2;
    state->byte_held = 0;
    state->held_byte = 0;
    i = 1;
  }
  // One illegal pair ends the scan. The count is not reset here, so later calls with the same
  // state skip both scans and return -1.
  while (i < len && state->illegal_count <= 0) {
    const unsigned char b = data[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (i == len - 1) {
      state->held_byte = b;
      state->byte_held = 1;
      break;
    }
    if (IllegalPair(b, data[i + 1])) state->illegal_count += 2;
    i += 2;
  }
  if (state->illegal_count > 0) {
    state->illegal = 1;
    return -1;
  }
  return kPass;
}

int GetMonthDays(int month) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return 31;
    case 4: case 6: case 9: case 11:
      return 30;
    case 2:
      return 29;
    default:
      return 0;
  }
}

int CalcuteDateDiff(int month, int day) {
  if (month < 0 || month > 12 || day < 0 || day > GetMonthDays(month)) return -1;
  ClockDate today{};
  GetClockDate(&today);
  // Distances count real days: February has 28 of them outside leap years,
  // and 29 February does not exist then.
  if (day > CalendarMonthDays(month, today.year) && month != 0) return -1;
  if (month < today.month) return -1;
  if (month == today.month) return day - today.day;
  // Sums the rest of this month, the whole months between and the day. From 30 January to 2 March
  // in a common year: 1 + 28 + 2 = 31. Nothing wraps past December, so a January date seen in
  // December is past.
  int diff = CalendarMonthDays(today.month, today.year) - today.day;
  for (int m = today.month + 1; m < month; ++m) diff += CalendarMonthDays(m, today.year);
  return diff + day;
}

// Relaxed order is enough because the switch stands alone: no other data is published through it.
int IsPauseMonitor() { return g_bPauseMonitor.load(std::memory_order_relaxed); }
