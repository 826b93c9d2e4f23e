// The settings the daemon holds from the database, in one place: the monitor,
// log and time synchronisation settings, the time segments and the hash lists, as the last
// refresh read them. One lock guards them all; readers take copies, and a
// loader changes them in one step.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "hash_list.h"
#include "zel_records.h"

inline constexpr int kMaxTimeSegs = 15;

struct TimeSegInfo {
  char seg_id[9];
  char seg_name[31];
  char starttime[21];
  char endtime[21];
  char remark[201];
  int kind;            // kTimeSegKindDay / kTimeSegKindSpanning (time_segments.h)
  char weekdays[21];   // "1;2;3;4;5" (1 Monday .. 7 Sunday); empty: every day
};

// Time synchronisation settings (the enable flag, the server and the interval).
struct NtpSettings {
  int enabled = 0;
  char server[21] = {};
  int interval = 60;                // minutes
};
NtpSettings GetNtpSettings();
void SetNtpSettings(const NtpSettings& s);


class DaemonSettings {
 public:
  struct Values {
    OtherMonitorParam monitor{};
    LogParam log{};
    NtpSettings ntp;
    TimeSegInfo time_segments[kMaxTimeSegs] = {};
    int time_segment_count = 0;
    // An allowed hash passes a file that its type or head alone would refuse.
    int hash_allow_overrides = 0;
    // The hash lists last pushed (HashListKind order), sorted; replaced whole.
    std::shared_ptr<const std::vector<HashDigest>> hash_list[2];
  };

  // Calls f with the values under the lock and returns what f returns.
  template <class F>
  auto Read(F&& f) const {
    std::lock_guard<std::mutex> lock(mu_);
    return f(static_cast<const Values&>(values_));
  }
  template <class F>
  auto Change(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(values_);
  }

 private:
  mutable std::mutex mu_;
  Values values_;
};

// The daemon's one set of settings.
DaemonSettings& Settings();

// Entry points over Settings().
void ResetAllSystemParam();  // the defaults
std::vector<TimeSegInfo> GetAllTimeSegment();
int GetAllTimeSegmentCnt();
LogParam GetAllLogParam();
OtherMonitorParam GetAllOtherMonitorParam();
