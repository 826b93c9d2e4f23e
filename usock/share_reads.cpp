#include "share_reads.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "system.h"

namespace {

using Clock = std::chrono::steady_clock;

// Places of the running reads.
struct Places {
  std::mutex mu;
  std::condition_variable freed;
  std::map<uint32_t, int> per_peer;
  int total = 0;
};
Places& places() {
  static Places p;
  return p;
}

// The child's status for a host that could not be reached.
constexpr int kExitUnreachable = 2;

bool HostDidNotAnswer(int err) {
  switch (err) {
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

// In a child process: read, hand the bytes to the pipe, end without running
// anything of the parent's (no exit handlers, no buffered output).
// The read may also write to out itself, before the bytes it returns.
using ChildRead = std::function<int(unsigned char* bytes, int size, int out)>;

[[noreturn]] void ReadInChild(const ChildRead& read, int size, int out) {
  // Keep no descriptor of the parent's open: a closed connection must end for its peer.
  if (out > 3) ::close_range(3, static_cast<unsigned>(out - 1), 0);
  ::close_range(static_cast<unsigned>(out + 1), ~0U, 0);
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  int got = read(bytes.data(), size, out);
  if (got < 0) ::_exit(HostDidNotAnswer(errno) ? kExitUnreachable : 1);
  const unsigned char* p = bytes.data();
  size_t left = static_cast<size_t>(std::min(got, size));
  while (left > 0) {
    ssize_t n = ::write(out, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(1);
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(0);
}

// Collects the child's bytes until it ends or the deadline passes; -1 when it
// failed or was too late (then it is killed), unless keep_late: then a late
// child's bytes so far are kept and *late tells.
int Collect(pid_t pid, int in, unsigned char* buf, int size, Clock::time_point deadline, bool* unreachable,
            bool keep_late = false, bool* late_out = nullptr) {
  int got = 0;
  bool late = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd p{in, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(in, buf + got, static_cast<size_t>(size - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<int>(n);
    if (got >= size) break;
  }
  if (late) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  *unreachable = late || (WIFEXITED(st) && WEXITSTATUS(st) == kExitUnreachable);
  if (late_out) *late_out = late;
  if (late && keep_late) return got;
  if (late || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return got;
}

bool TakePlace(uint32_t peer, int per_peer, Clock::time_point deadline) {
  Places& p = places();
  std::unique_lock<std::mutex> lock(p.mu);
  auto free = [&] { return p.per_peer[peer] < per_peer && p.total < kMaxShareReads; };
  if (!p.freed.wait_until(lock, deadline, free)) {
    if (p.per_peer[peer] == 0) p.per_peer.erase(peer);
    return false;
  }
  ++p.per_peer[peer];
  ++p.total;
  return true;
}

void GivePlace(uint32_t peer) {
  Places& p = places();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (--p.per_peer[peer] <= 0) p.per_peer.erase(peer);
    --p.total;
  }
  p.freed.notify_all();
}

}  // namespace

int GetShareReadsPerPeer() {
  return static_cast<int>(std::clamp(GetHostConf().Num("network", "share_reads_per_peer"), 1L, 64L));
}

namespace {

int RunWithin(uint32_t peer, const ChildRead& read, unsigned char* buf, int size,
              int timeout_ms, bool* unreachable, bool keep_late, bool* late) {
  bool no_answer = false;
  if (!unreachable) unreachable = &no_answer;
  *unreachable = false;
  if (late) *late = false;
  if (!buf || size <= 0) return -1;
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  if (!TakePlace(peer, GetShareReadsPerPeer(), deadline)) {
    if (late) *late = true;
    return -1;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    GivePlace(peer);
    return -1;
  }
  // A process of its own: the share library keeps process-wide state that is
  // not safe from several threads, and a process can be stopped at the deadline.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ReadInChild(read, size, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  int got = pid < 0 ? -1 : Collect(pid, pipe_fds[0], buf, size, deadline, unreachable, keep_late, late);
  ::close(pipe_fds[0]);
  GivePlace(peer);
  return got;
}

}  // namespace

int ReadShareHeadWithin(uint32_t peer, std::function<int(unsigned char*, int)> read, unsigned char* buf,
                        int size, int timeout_ms, bool* unreachable) {
  if (!read) return -1;
  return RunWithin(
      peer, [&read](unsigned char* bytes, int n, int) { return read(bytes, n); }, buf, size, timeout_ms,
      unreachable, false, nullptr);
}

int RunShareJobWithin(uint32_t peer, std::function<int(int out)> job, unsigned char* buf, int size,
                      int timeout_ms, bool* late) {
  if (!job) return -1;
  bool unreachable = false;
  auto read = [&job](unsigned char*, int, int out) { return job(out) < 0 ? -1 : 0; };
  return RunWithin(peer, read, buf, size, timeout_ms, &unreachable, true, late);
}

int ShareReadsRunning(uint32_t peer) {
  Places& p = places();
  std::lock_guard<std::mutex> lock(p.mu);
  auto it = p.per_peer.find(peer);
  return it == p.per_peer.end() ? 0 : it->second;
}

int ShareReadsRunning() {
  Places& p = places();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.total;
}
