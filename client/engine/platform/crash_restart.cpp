/*
 * Restarts the program from inside a fatal-signal handler by replacing the process image.
 * InstallCrashRestart builds the argument array beforehand, and SetExiting turns the restart off,
 * leaving the signal's default action.
 */
#include "platform/crash_restart.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

namespace hadlex {
namespace {

// Prepared once; the handler only reads them.
std::vector<std::string> g_args;
// Points into the strings of g_args, so g_args must not change once this is filled.
std::unique_ptr<char*[]> g_argv;
unsigned g_delay = 10;
std::atomic<bool> g_exiting{false};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void OnFatalSignal(int sig) {
  if (!g_exiting.load() && g_argv) {
    timespec left{static_cast<time_t>(g_delay), 0};
    // An interrupted sleep writes the remaining time back to left, so the loop resumes the wait.
    while (nanosleep(&left, &left) != 0) {
    }
    // The new image must not start with the fatal signal blocked.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    execv(g_argv[0], g_argv.get());
  }
  // Reached when no restart is wanted or execv failed; the process then ends by the original
  // signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InstallCrashRestart(const std::vector<std::string>& argv, unsigned delaySeconds) {
  if (argv.empty()) return;
  g_args = argv;
  g_args.emplace_back(kAfterCrashArg);
  g_argv = std::make_unique<char*[]>(g_args.size() + 1);
  for (size_t i = 0; i < g_args.size(); ++i) g_argv[i] = g_args[i].data();
  g_argv[g_args.size()] = nullptr;
  g_delay = delaySeconds;
  struct sigaction sa{};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

void SetExiting() { g_exiting = true; }

bool StartedAfterCrash(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == kAfterCrashArg) return true;
  }
  return false;
}

}  // namespace hadlex
