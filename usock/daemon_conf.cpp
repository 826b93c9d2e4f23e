#include "daemon_conf.h"

#include "db/db_access.h"
#include "debuglog.h"
#include "file_scan.h"
#include "usr_to_kernel.h"

namespace {
zel::Conf daemon_conf;
}

const zel::Conf& ZelConf() { return daemon_conf; }

void SetZelConf(const zel::Conf& conf) {
  daemon_conf = conf;
  SetDbSettings(DbSettingsFromConf(conf));
  SetDebugLogDir(conf.Str("paths", "debug_log_dir"));
  SetChannelSocketPath(conf.Str("paths", "channel_socket"));
  // Whether the scanner's socket is there is decided now, at start.
  SetScannerSettings(zel::ReadScannerSettings(conf));
}
