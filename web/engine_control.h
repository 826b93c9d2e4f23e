// Pausing and resuming inspection: the stored value (which every later
// refresh pushes again) and the type 3 request, in that order.
#pragma once

#include "command_client.h"

namespace web {

struct PauseResult {
  bool stored = false;      // false: the database refused; nothing was sent
  CommandReply reply;
};
PauseResult SetInspectionPause(const CommandClient& commands, int paused);

// True when the engine's pid file ([paths] engine_pid_file) names a live process.
bool EngineRunning(const std::string& pid_file);

}  // namespace web
