#include "platform/crash_restart.h"

namespace hadlex {

void InstallCrashRestart(const std::vector<std::string>&, unsigned) {}
void SetExiting() {}
bool StartedAfterCrash(int, char**) { return false; }

}  // namespace hadlex
