/*
 * Runs a program without a shell, optionally feeding its standard input and capturing its output.
 * Pipes come first, then the file actions and attributes that shape the child, then the spawn.
 * After that the parent writes the input, reads to the end of the output and reaps the child for
 * its status.
 */
#include "zel_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zel {
namespace {

// Owns one descriptor, -1 meaning none, so early returns close what is open and Close can be
// repeated.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

ProcResult RunProgram(const std::vector<std::string>& argv, const ProcOptions& opts) {
  ProcResult r;
  if (argv.empty()) return r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Fd out_r, out_w, in_r, in_w;
  int p[2];
  bool capture = opts.capture_limit > 0;
  if (capture) {
    // Close-on-exec keeps the original pipe ends out of the program; the dup2 copies on 0 to 2
    // stay open.
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    out_r.fd = p[0];
    out_w.fd = p[1];
  }
  bool feed = !opts.stdin_data.empty();
  if (feed) {
    if (pipe2(p, O_CLOEXEC) != 0) return r;
    in_r.fd = p[0];
    in_w.fd = p[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    if (opts.stdout_only) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, out_w.fd, 2);
  } else if (opts.quiet || !opts.wait) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (feed) posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited across the spawn, so signals blocked here would stay blocked in
  // the program.
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (!opts.wait) {
    // A background program leaves our process group, so a signal to us does not reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return r;
  // While this write end stays open, the read loop below would never see end of file.
  out_w.Close();
  in_r.Close();

  if (feed) {
    // If the program stops reading early, write then fails and ends the loop instead of SIGPIPE
    // killing this process.
    signal(SIGPIPE, SIG_IGN);
    const char* d = opts.stdin_data.data();
    size_t left = opts.stdin_data.size();
    while (left > 0) {
      ssize_t n = ::write(in_w.fd, d, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      d += n;
      left -= static_cast<size_t>(n);
    }
    in_w.Close();
  }
  if (!opts.wait) {
    r.status = 0;
    return r;
  }
  if (capture) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_r.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // With a limit of 5000, reads of 4096 and 4096 append 4096 and 904. Later reads append
      // nothing but keep draining, so the program does not block on a full pipe.
      size_t room = opts.capture_limit - r.output.size();
      r.output.append(buf, std::min(static_cast<size_t>(n), room));
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return r;
  }
  // Death by signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace zel
