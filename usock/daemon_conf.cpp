#include "daemon_conf.h"

#include "db/db_access.h"
#include "debuglog.h"
#include "usr_to_kernel.h"

namespace {
zel::Conf g_Conf;
}

const zel::Conf& ZelConf() { return g_Conf; }

void SetZelConf(const zel::Conf& conf) {
  g_Conf = conf;
  SetDbSettings(DbSettingsFromConf(conf));
  SetDebugLogDir(conf.Str("paths", "debug_log_dir"));
  SetChannelSocketPath(conf.Str("paths", "channel_socket"));
}
