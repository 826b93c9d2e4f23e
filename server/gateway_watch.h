// The supervisor's watch over the engine and zel_usock: each is known by its
// pid file, and one that is not running while the gateway should run is
// started again: at once after a death, then with a growing wait while it
// keeps dying soon after its start. Not thread-safe: the caller serialises
// Pass with its own gateway start and stop.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zel_server {

class GatewayWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Program {
    std::string name;      // for the log
    std::string pid_file;  // written by the program once it runs
    // False when the start command failed: counted as a death at once,
    // without the wait for a pid file that will not come.
    std::function<bool()> start;
  };

  // Programs in start order (the engine before zel_usock).
  GatewayWatch(std::vector<Program> programs, std::function<void(const std::string&)> log);

  // The gateway was started (or is to be started on the next pass) from
  // outside: the programs get the time of a start before they count as dead.
  void Started(Clock::time_point now);
  // Stop watching (a stop or an upgrade in progress) / watch from now on.
  void SetWanted(bool wanted) { wanted_ = wanted; }
  bool wanted() const { return wanted_; }

  // One look at every program; starts the ones that should run and do not.
  void Pass(Clock::time_point now);

  // The wait before the n-th start again in a row (n from 1).
  static Clock::duration BackOff(int n);

  // Time a started program has to write its pid file and still run.
  static constexpr auto kStartGrace = std::chrono::seconds(15);
  // A program that ran this long is healthy again: its next start again is at once.
  static constexpr auto kHealthy = std::chrono::seconds(60);

 private:
  enum class Phase { NotStarted, Starting, Running, Waiting };
  struct State {
    Program program;
    Phase phase = Phase::NotStarted;
    Clock::time_point since{};     // of the phase
    Clock::time_point next_try{};  // while waiting
    timespec started_wall{};       // of the last start, for the pid file's age
    int last_pid = 0;
    int in_a_row = 0;  // deaths since it last ran healthy
    int restarts = 0;
  };
  void Start(State& s, Clock::time_point now);
  void Died(State& s, Clock::time_point now);

  std::vector<State> states_;
  std::function<void(const std::string&)> log_;
  bool wanted_ = false;
};

// The process a pid file names, or 0.
int FilePid(const std::string& pid_file);
// The live process a pid file names, or 0 (missing file, ended or zombie process).
int LivePid(const std::string& pid_file);
// Whether the pid file was written at or after when.
bool WrittenSince(const std::string& pid_file, const timespec& when);

}  // namespace zel_server
