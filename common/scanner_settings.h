// The [scanner] section of zel.conf, as the daemon and the engine read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "zel_conf.h"

namespace zel {

struct ScannerSettings {
  bool on = false;  // mode clamd (or the socket was there at start)
  std::string socket;
  // Unreachable, too slow or too large: refuse (true) or pass and log.
  bool fail_closed = true;
  std::chrono::milliseconds timeout{5000};
  int64_t max_bytes = 0;
};

// Reads the section; an unknown mode is a ConfError naming the key.
ScannerSettings ReadScannerSettings(const Conf& conf);

}  // namespace zel
