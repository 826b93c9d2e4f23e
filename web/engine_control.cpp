/*
 * Stores the pause flag before telling the engine about it, and probes the engine's process
 * through its pid file.
 */
#include "engine_control.h"

#include <signal.h>

#include <cerrno>
#include <fstream>

#include "db_stmt.h"

namespace web {

PauseResult SetInspectionPause(const CommandClient& commands, int paused) {
  PauseResult r;
  long long v = paused ? 1 : 0;
  r.stored = DbUsable() && StmtExec("UPDATE t_sys_param SET pause_monitor = ?", {v}) == 0;
  if (r.stored) r.reply = commands.CommandInt(CMD_PAUSE, static_cast<int32_t>(v));
  return r;
}

bool EngineRunning(const std::string& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
  // user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace web
