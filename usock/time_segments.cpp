#include "time_segments.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace {

std::atomic<long> g_resolved_day{-1};
std::atomic<bool> g_day_dependent{false};

bool OnDay(unsigned bits, int weekday) { return bits == 0 || (bits & (1u << weekday)) != 0; }

}  // namespace

unsigned WeekdayBits(const char* text) {
  unsigned bits = 0;
  for (const char* p = text; p && *p; ++p)
    if (*p >= '1' && *p <= '7') bits |= 1u << (*p - '0');
  return bits;
}

std::string SegmentPairsForDay(const TimeSegInfo& seg, int weekday) {
  std::string start = seg.starttime, end = seg.endtime;
  if (seg.kind != kTimeSegKindSpanning) return start + "-" + end + ";";
  unsigned bits = WeekdayBits(seg.weekdays);
  int yesterday = weekday == 1 ? 7 : weekday - 1;
  // Both are "HH:MM:SS" (the console checks them): as texts they order as times.
  if (start < end) return OnDay(bits, weekday) ? start + "-" + end + ";" : "";
  std::string pairs;
  // 24:00:00 lies after every clock text: the evening part runs to midnight.
  if (OnDay(bits, weekday)) pairs += start + "-24:00:00;";
  if (OnDay(bits, yesterday) && end != "00:00:00") pairs += "00:00:00-" + end + ";";
  return pairs;
}

bool SegmentChangesWithDay(const TimeSegInfo& seg) {
  return seg.kind == kTimeSegKindSpanning && WeekdayBits(seg.weekdays) != 0 &&
         WeekdayBits(seg.weekdays) != 0xfe;  // all seven named: every day
}

std::string ClockNote() {
  tzset();
  time_t now = std::time(nullptr);
  tm local{};
  char zone[64] = "";
  if (localtime_r(&now, &local) != nullptr) std::strftime(zone, sizeof zone, "%Z, UTC%z", &local);
  return std::string("log times are the host's local time (") + zone +
         "), the engine's too; engine rows written before this version are UTC+0800 "
         "whatever the host's zone, and stay as written";
}

// Both re-read the host's zone first, as the engine does at every refresh, so
// that "today" is the engine's day after a zone change too.
int TodayWeekday() {
  tzset();
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return local.tm_wday == 0 ? 7 : local.tm_wday;
}

long TodayNumber() {
  tzset();
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return static_cast<long>(local.tm_year) * 400 + local.tm_yday;
}

void NoteRulesResolved(long day, bool day_dependent) {
  g_resolved_day = day;
  g_day_dependent = day_dependent;
}

bool RulesOutdated(long today) { return g_day_dependent && g_resolved_day != today; }
