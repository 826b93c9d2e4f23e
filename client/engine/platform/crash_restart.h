// Crash restart: on a fatal signal the program waits and executes itself again
// with kAfterCrashArg added, so the new copy knows it follows a crash (it then
// sets the EXCEPTION flag and skips the one-instance check).
#pragma once

#include <string>
#include <vector>

namespace hadlex {

inline constexpr const char* kAfterCrashArg = "--after-crash";

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. Everything
// the handler needs is prepared here, so it only sleeps and executes.
void InstallCrashRestart(const std::vector<std::string>& argv, unsigned delaySeconds = 10);
// Called at orderly exit: a crash from now on is not restarted.
void SetExiting();
// True when the command line carries kAfterCrashArg.
bool StartedAfterCrash(int argc, char** argv);

}  // namespace hadlex
