// Stands in for the client at start-up: the one-instance check and the crash
// restart, driven by the platform tests.
//   hadlex-guard-helper DATA_DIR hold|once|crash
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "client_settings.h"
#include "notices.h"
#include "platform/crash_restart.h"
#include "platform/data_dir.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  hadlex::SetDataFolder(argv[1]);
  std::string mode = argv[2];
  hadlex::ConsoleNoticeSink sink;
  if (!hadlex::StartupGuard(argc, argv, &sink)) return 3;
  if (hadlex::StartedAfterCrash(argc, argv)) {
    std::ofstream(std::string(argv[1]) + "/restarted") << hadlex::ReadIni("EXCEPTION", "VALUE") << "\n";
    return 0;
  }
  if (mode == "hold") {
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
  } else if (mode == "crash") {
    std::vector<std::string> args(argv, argv + argc);
    hadlex::InstallCrashRestart(args, 0);
    raise(SIGSEGV);
  }
  return 0;
}
