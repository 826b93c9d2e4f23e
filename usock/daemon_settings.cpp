/*
 * Keeps one process-wide DaemonSettings object and reaches it only through Read and Change, so
 * getters return copies made under its lock and a setter replaces its whole group in one step. The
 * mutex behind both is not recursive, so a callback must not call another function of this group.
 */
#include "daemon_settings.h"

#include <algorithm>
#include <iterator>

DaemonSettings& Settings() {
  static DaemonSettings settings;
  return settings;
}

NtpSettings GetNtpSettings() {
  return Settings().Read([](const DaemonSettings::Values& v) { return v.ntp; });
}

void SetNtpSettings(const NtpSettings& s) {
  Settings().Change([&](DaemonSettings::Values& v) {
    v.ntp = s;
    // A source that fills all 21 bytes has no terminator, so the last byte is forced to zero.
    v.ntp.server[sizeof v.ntp.server - 1] = '\0';
  });
}

// The ntp group is not touched here and keeps its values.
void ResetAllSystemParam() {
  Settings().Change([](DaemonSettings::Values& v) {
    std::fill(std::begin(v.time_segments), std::end(v.time_segments), TimeSegInfo{});
    v.time_segment_count = 0;
    v.monitor = OtherMonitorParam{};
    v.monitor.default_ftpfiletype_action = 1;
    v.monitor.ftpcheckfiletype = 1;
    v.monitor.ftpcheckfilehead = 1;
    v.log = LogParam{};
    v.log.ifsave_log = 1;
    v.log.save_filelog = 1;
    v.log.save_packetlog = 0;
    v.log.save_syslog = 1;
    v.log.log_save_days = 10;
  });
}

std::vector<TimeSegInfo> GetAllTimeSegment() {
  return Settings().Read([](const DaemonSettings::Values& v) {
    // Copies just the filled slots; with a count of 0 the vector is empty.
    return std::vector<TimeSegInfo>(v.time_segments, v.time_segments + v.time_segment_count);
  });
}

int GetAllTimeSegmentCnt() {
  return Settings().Read([](const DaemonSettings::Values& v) { return v.time_segment_count; });
}

LogParam GetAllLogParam() {
  return Settings().Read([](const DaemonSettings::Values& v) { return v.log; });
}

OtherMonitorParam GetAllOtherMonitorParam() {
  return Settings().Read([](const DaemonSettings::Values& v) { return v.monitor; });
}
