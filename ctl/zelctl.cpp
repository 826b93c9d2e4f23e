// zelctl: the gateway's rules, logs and commands from a shell.
#include <cstdio>
#include <cstring>

#include "ctl_commands.h"
#include "daemon_conf.h"
#include "db/db_access.h"
#include "debuglog.h"
#include "zel_cmdline.h"

// Options are parsed first, then the configuration is loaded and installed, and then the command
// runs; a failure in the first two steps returns before any command is tried.
int main(int argc, char** argv) {
  zel::CommandLine line(
      "zelctl", ctl::kSynopsis,
      {{"--config", 1, "FILE", "the configuration file (default /etc/zel/zel.conf)"},
       {"--json", 0, nullptr, "answer in JSON"},
       {"--host", 1, "HOST", "where the command ports are (default [web] command_host)"},
       {"--user", 1, "NAME",
        "act as that console user, with its role; the password is read\nfrom standard input"},
       zel::kHelpOption, zel::kVersionOption},
      ctl::kCommands);
  // The command's own words (tail's -n, restart's --wait) are its operands.
  line.KeepOperands();
  // When Parse hands back an exit code the program ends with it here, before the configuration is
  // read.
  if (auto exit = line.Parse(argc, argv)) return *exit;
  ctl::Options o;
  o.json = line.Has("--json");
  o.conf_path = line.Value("--config");
  o.user = line.Value("--user");
  o.args = line.Operands();
  std::string host = line.Value("--host");
  zel::Conf conf;
  try {
    // Without --config the path is empty and the default file is loaded; an exception from loading
    // is printed and gives exit code 1.
    conf = zel::Conf::Load(o.conf_path.empty() ? zel::kDefaultConfPath : o.conf_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelctl: %s\n", e.what());
    return ctl::EXIT_FAILED;
  }
  SetZelConf(conf);
  InitDebugParm();
  // --host replaces just the host; both ports still come from the [network] section.
  web::CommandClient commands(host.empty() ? conf.Str("web", "command_host") : host,
                              static_cast<int>(conf.Num("network", "command_port")),
                              static_cast<int>(conf.Num("network", "supervisor_port")));
  // The code is kept in rc so that CloseMysql runs before the return, whether the command
  // succeeded or not.
  int rc = ctl::RunCommand(o, commands);
  CloseMysql();
  return rc;
}
