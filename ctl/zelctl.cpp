// zelctl: the gateway's rules, logs and commands from a shell.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "ctl_commands.h"
#include "daemon_conf.h"
#include "db/db_access.h"
#include "debuglog.h"
#include "zel_cmdline.h"

int main(int argc, char** argv) {
  ctl::Options o;
  std::string host;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") o.json = true;
    else if (a == "--config" && i + 1 < argc) o.conf_path = argv[++i];
    else if (a == "--host" && i + 1 < argc) host = argv[++i];
    else if (a == "--user" && i + 1 < argc) o.user = argv[++i];
    else if (a == "--help" || a == "-h") {
      std::cout << ctl::kUsage;
      return 0;
    } else if (a == "--version") {
      std::cout << "zelctl " << zel::ProgramVersion() << "\n";
      return 0;
    } else if ((a == "--config" || a == "--host" || a == "--user") && i + 1 >= argc) {
      std::fprintf(stderr, "zelctl: %s needs a value\n%s", a.c_str(), ctl::kUsage);
      return ctl::EXIT_USAGE;
    } else {
      o.args.push_back(a);
    }
  }
  zel::Conf conf;
  try {
    conf = zel::Conf::Load(o.conf_path.empty() ? zel::kDefaultConfPath : o.conf_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelctl: %s\n", e.what());
    return ctl::EXIT_FAILED;
  }
  SetZelConf(conf);
  InitDebugParm();
  web::CommandClient commands(host.empty() ? conf.Str("web", "command_host") : host,
                              static_cast<int>(conf.Num("network", "command_port")),
                              static_cast<int>(conf.Num("network", "supervisor_port")));
  int rc = ctl::RunCommand(o, commands);
  CloseMysql();
  return rc;
}
