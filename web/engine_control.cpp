#include "engine_control.h"

#include "db_stmt.h"

namespace web {

PauseResult SetInspectionPause(const CommandClient& commands, int paused) {
  PauseResult r;
  long long v = paused ? 1 : 0;
  r.stored = DbUsable() && StmtExec("UPDATE t_sys_param SET pause_monitor = ?", {v}) == 0;
  if (r.stored) r.reply = commands.CommandInt(CMD_PAUSE, static_cast<int32_t>(v));
  return r;
}

}  // namespace web
