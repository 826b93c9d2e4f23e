// Time segments of both kinds as the engine ends up comparing them: the
// pairs the daemon resolves for a day, judged by the engine's text match.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "system_uk.h"
#include "time_segments.h"

namespace {

TimeSegInfo Seg(const char* start, const char* end, int kind, const char* weekdays = "") {
  TimeSegInfo s{};
  std::snprintf(s.seg_id, sizeof s.seg_id, "00000001");
  std::snprintf(s.starttime, sizeof s.starttime, "%s", start);
  std::snprintf(s.endtime, sizeof s.endtime, "%s", end);
  s.kind = kind;
  std::snprintf(s.weekdays, sizeof s.weekdays, "%s", weekdays);
  return s;
}

// What a rule naming only seg gets on weekday, matched at the clock "HH:MM:SS".
bool Matches(const TimeSegInfo& seg, int weekday, const std::string& clock) {
  std::string pairs = SegmentPairsForDay(seg, weekday);
  if (pairs.empty()) pairs = kNeverPair;
  return IfTimeSegMatchAt(pairs.c_str(), (clock + "\n").c_str()) == 1;
}

TEST(TimeSegments, AcrossMidnightAndOnWeekdays) {
  const TimeSegInfo night = Seg("22:00:00", "06:00:00", kTimeSegKindSpanning);
  const TimeSegInfo weeknights = Seg("22:00:00", "06:00:00", kTimeSegKindSpanning, "1;2;3;4;5");
  const TimeSegInfo office = Seg("09:00:00", "18:00:00", kTimeSegKindSpanning, "1;2;3;4;5");
  const TimeSegInfo old_night = Seg("22:00:00", "06:00:00", kTimeSegKindDay);
  const TimeSegInfo old_day = Seg("09:00:00", "18:00:00", kTimeSegKindDay);
  enum { Mon = 1, Tue, Wed, Thu, Fri, Sat, Sun };
  struct Case {
    const char* what;
    const TimeSegInfo& seg;
    int weekday;
    const char* clock;
    bool matches;
  } cases[] = {
      {"22-06 at 23:00", night, Wed, "23:00:00", true},
      {"22-06 at 05:59", night, Wed, "05:59:00", true},
      {"22-06 at 05:59:59", night, Wed, "05:59:59", true},
      {"22-06 at 06:00 (end excluded)", night, Wed, "06:00:00", false},
      {"22-06 at 12:00", night, Wed, "12:00:00", false},
      {"22-06 at 22:00 (start included)", night, Wed, "22:00:00", true},
      {"22-06 at midnight", night, Wed, "00:00:00", true},
      {"22-06 at 23:59:59", night, Wed, "23:59:59", true},
      {"Mon-Fri 09-18 on Saturday 10:00", office, Sat, "10:00:00", false},
      {"Mon-Fri 09-18 on Friday 10:00", office, Fri, "10:00:00", true},
      {"Mon-Fri 09-18 on Monday 18:00", office, Mon, "18:00:00", false},
      // A night belongs to the day it starts on.
      {"Mon-Fri nights, Friday 23:00", weeknights, Fri, "23:00:00", true},
      {"Mon-Fri nights, Saturday 05:00 (Friday's night)", weeknights, Sat, "05:00:00", true},
      {"Mon-Fri nights, Saturday 23:00", weeknights, Sat, "23:00:00", false},
      {"Mon-Fri nights, Monday 05:00 (Sunday's night)", weeknights, Mon, "05:00:00", false},
      {"Mon-Fri nights, Sunday 23:00", weeknights, Sun, "23:00:00", false},
      // Stored before: one day only; across midnight it never matches.
      {"old 22-06 at 23:00", old_night, Wed, "23:00:00", false},
      {"old 22-06 at 05:59", old_night, Wed, "05:59:00", false},
      {"old 22-06 at 12:00", old_night, Wed, "12:00:00", false},
      {"old 09-18 at 10:00 on Saturday", old_day, Sat, "10:00:00", true},
  };
  for (const Case& k : cases) EXPECT_EQ(Matches(k.seg, k.weekday, k.clock), k.matches) << k.what;
  EXPECT_EQ(SegmentPairsForDay(night, Wed), "22:00:00-24:00:00;00:00:00-06:00:00;");
  EXPECT_EQ(SegmentPairsForDay(old_night, Wed), "22:00:00-06:00:00;");  // handed on as stored
  // Only segments with weekdays are resolved again on a new day.
  EXPECT_FALSE(SegmentChangesWithDay(night));
  EXPECT_FALSE(SegmentChangesWithDay(old_day));
  EXPECT_TRUE(SegmentChangesWithDay(office));
  EXPECT_FALSE(SegmentChangesWithDay(Seg("09:00:00", "18:00:00", kTimeSegKindSpanning, "1;2;3;4;5;6;7")));
}

TEST(TimeSegments, ADayChangeOutdatesOnlyRulesThatDependOnIt) {
  NoteRulesResolved(100, false);
  EXPECT_FALSE(RulesOutdated(101));
  NoteRulesResolved(100, true);
  EXPECT_FALSE(RulesOutdated(100));
  EXPECT_TRUE(RulesOutdated(101));
}

}  // namespace

// The debug log's start line names the host's zone and how older engine rows read.
TEST(TimeSegments, ClockNoteNamesTheHostZone) {
  setenv("TZ", "CST-8", 1);
  const std::string note = ClockNote();
  EXPECT_NE(note.find("(CST, UTC+0800)"), std::string::npos) << note;
  setenv("TZ", "UTC", 1);
  EXPECT_NE(ClockNote().find("UTC+0000"), std::string::npos);
  EXPECT_NE(note.find("before this version are UTC+0800"), std::string::npos);
}
