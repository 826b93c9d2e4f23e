/*
 * Keeps programs running by polling their pid files. While watching is wanted, Pass asks LivePid
 * about each program: a live one becomes Running, a dead one goes through Died, which sets the
 * wait, and then Start, which calls the program's own start function. A start made elsewhere has
 * to be reported through Started, or Pass may start a second copy. The phase, its start time and
 * the count of deaths in a row carry the state from one Pass to the next.
 */
#include "gateway_watch.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace zel_server {

int FilePid(const std::string& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  // 0 stands for "no pid" here, and kill() treats 0 and negative numbers as process groups, so
  // such values must not get through.
  if (!(in >> pid) || pid <= 1 || pid > INT32_MAX) return 0;
  return static_cast<int>(pid);
}

int LivePid(const std::string& pid_file) {
  int pid = FilePid(pid_file);
  if (pid == 0) return 0;
  // EPERM still proves that the process exists; it only belongs to another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
  // An ended process nobody has reaped yet is dead.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or ')', so the state letter
  // is looked for after the last one: "12 (a) b) Z" gives Z.
  size_t close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return 0;
  return static_cast<int>(pid);
}

bool WrittenSince(const std::string& pid_file, const timespec& when) {
  struct stat st;
  if (::stat(pid_file.c_str(), &st) != 0) return false;
  return st.st_mtim.tv_sec > when.tv_sec ||
         (st.st_mtim.tv_sec == when.tv_sec && st.st_mtim.tv_nsec >= when.tv_nsec);
}

GatewayWatch::GatewayWatch(std::vector<Program> programs, std::function<void(const std::string&)> log)
    : log_(std::move(log)) {
  for (Program& p : programs) states_.push_back(State{std::move(p)});
}

GatewayWatch::Clock::duration GatewayWatch::BackOff(int n) {
  if (n <= 1) return Clock::duration::zero();
  // n = 2, 3, 4 wait 1, 2, 4 seconds; from n = 7 the shift stays at 32, cut to 30.
  return std::chrono::seconds(std::min(30, 1 << std::min(n - 2, 5)));
}

void GatewayWatch::Started(Clock::time_point now) {
  for (State& s : states_) {
    s.phase = Phase::Starting;
    s.since = now;
    s.in_a_row = 0;
  }
}

void GatewayWatch::Start(State& s, Clock::time_point now) {
  std::ostringstream line;
  if (s.phase == Phase::NotStarted) {
    line << "watch: starting " << s.program.name;
  } else {
    ++s.restarts;
    line << "watch: " << s.program.name;
    if (s.last_pid > 0) line << " (pid " << s.last_pid << ")";
    // since still holds the time of Died, so the figure is the wait since the death was noticed.
    line << " ended, started again (restart " << s.restarts << ", " << s.in_a_row << " in a row, after "
         << std::chrono::duration_cast<std::chrono::milliseconds>(now - s.since).count() << " ms)";
  }
  log_(line.str());
  s.phase = Phase::Starting;
  s.since = now;
  // The clock file times are taken from.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &s.started_wall);
  if (!s.program.start()) {
    log_("watch: " + s.program.name + " did not start");
    s.last_pid = 0;
    // After a first failure the wait is zero, but the next try still comes only with the next
    // Pass.
    Died(s, now);
  }
}

void GatewayWatch::Died(State& s, Clock::time_point now) {
  ++s.in_a_row;
  s.phase = Phase::Waiting;
  s.since = now;
  s.next_try = now + BackOff(s.in_a_row);
}

void GatewayWatch::Pass(Clock::time_point now) {
  if (!wanted_) return;
  for (State& s : states_) {
    int pid = LivePid(s.program.pid_file);
    if (pid > 0) {
      if (s.phase != Phase::Running) {
        s.phase = Phase::Running;
        s.since = now;
        s.last_pid = pid;
      } else if (now - s.since >= kHealthy) {
        s.in_a_row = 0;
      }
      continue;
    }
    switch (s.phase) {
      case Phase::NotStarted:
        Start(s, now);
        continue;
      case Phase::Starting:
        // Its pid file may not be written yet; one that never comes up, or
        // wrote it and ended before a look, counts as a death.
        if (WrittenSince(s.program.pid_file, s.started_wall) && FilePid(s.program.pid_file) != s.last_pid) {
          s.last_pid = FilePid(s.program.pid_file);
          Died(s, now);
          break;
        }
        if (now - s.since < kStartGrace) continue;
        log_("watch: " + s.program.name + " did not come up");
        s.last_pid = 0;
        Died(s, now);
        break;
      case Phase::Running:
        Died(s, now);
        break;
      case Phase::Waiting:
        break;
    }
    // Reached right after a Died above too: a first death sets next_try to now, so the program
    // starts again in this same pass.
    if (now >= s.next_try) Start(s, now);
  }
}

}  // namespace zel_server
