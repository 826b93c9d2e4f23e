/*
 * Turns the [scanner] section into ScannerSettings, settling whether scanning is on and forcing
 * its numbers into range.
 */
#include "scanner_settings.h"

#include <sys/stat.h>

#include <algorithm>

namespace zel {

ScannerSettings ReadScannerSettings(const Conf& conf) {
  ScannerSettings s;
  s.socket = conf.Str("scanner", "socket");
  const std::string& mode = conf.Str("scanner", "mode");
  if (mode.empty()) {
    struct stat st {};
    // Without a mode, a socket present at this moment turns scanning on; one created later counts
    // only at the next read.
    s.on = ::stat(s.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  } else if (mode == "clamd") {
    s.on = true;
  } else if (mode != "off") {
    throw ConfError(conf.Path() + ": [scanner] mode must be off or clamd, got '" + mode + "'");
  }
  s.fail_closed = conf.Num("scanner", "fail_closed") != 0;
  s.timeout = std::chrono::milliseconds(std::clamp(conf.Num("scanner", "timeout_ms"), 100L, 600000L));
  // clamd itself takes at most 4 GiB in one stream.
  s.max_bytes = std::clamp<int64_t>(conf.Num("scanner", "max_bytes"), 1, int64_t{4} << 30);
  return s;
}

}  // namespace zel
