// Time segments as the engine compares them. The engine holds pairs
// "HH:MM:SS-HH:MM:SS" of one day (start included, end excluded) and knows no
// weekday; a segment of the second kind (kind 1) may span midnight and name
// weekdays, and is handed to the engine as the pairs of the present day:
// "22:00:00-06:00:00" on Friday is "22:00:00-24:00:00" on Friday and
// "00:00:00-06:00:00" on Saturday. A segment of the first kind (kind 0, all
// segments stored before) is handed on as it is, so one across midnight
// never matches, as it never did.
#pragma once

#include <string>

#include "daemon_settings.h"

inline constexpr int kTimeSegKindDay = 0;        // one day, never across midnight
inline constexpr int kTimeSegKindSpanning = 1;   // may span midnight, may name weekdays

// A rule whose segments all rest today: a pair no clock lies in (an empty
// text would match always).
inline constexpr const char* kNeverPair = "00:00:00-00:00:00;";

// Bits 1 (Monday) .. 7 (Sunday) of a weekdays text "1;2;3;4;5"; 0: every day.
unsigned WeekdayBits(const char* text);

// The pairs, each followed by ';', that stand for seg on a day (weekday 1
// Monday .. 7 Sunday).
std::string SegmentPairsForDay(const TimeSegInfo& seg, int weekday);

// Whether the pairs of seg differ from day to day.
bool SegmentChangesWithDay(const TimeSegInfo& seg);

// The line the daemon's debug log gets at start: the zone every log time is
// in, and how rows of engines before it read (they kept UTC+8).
std::string ClockNote();

// Today's weekday (1 Monday .. 7 Sunday) and day number on the host's clock.
int TodayWeekday();
long TodayNumber();

// The day the engine's rules were last resolved for, and whether any of
// them changes with the day; the daemon refreshes the engine when the day
// changed under such rules.
void NoteRulesResolved(long day, bool day_dependent);
bool RulesOutdated(long today);
