// Fixes the library's "now" for a test: the wall time given is what the build
// reads (engine clock or local time). Tests run with TZ=UTC so both builds
// read the same fields from the same source value.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "system_uk.h"

namespace testclock {

inline std::atomic<int64_t> g_now{0};

inline int64_t FixedNow() { return g_now.load(); }

inline int64_t ToSeconds(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t));
}

inline void Fix(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  g_now.store(ToSeconds(y, mo, d, h, mi, s));
  SetClockSource(FixedNow);
}

// Restores the default source when a test ends.
struct Scope {
  Scope() { setenv("TZ", "UTC", 1), RefreshLocalZone(); }
  ~Scope() { SetClockSource(nullptr); }
};

}  // namespace testclock
