// The listening socket of a TCP port on every IPv4 address, as the daemon's
// command port and the supervisor's port open it. Each caller words its own
// failures, so the step that failed and errno come back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zel {

enum class ListenStep { kNone, kSocket, kBind, kListen };

struct ListenResult {
  int fd = -1;       // the listening socket, or -1
  int port = 0;      // the port bound (the one given, or the kernel's choice for 0)
  ListenStep failed = ListenStep::kNone;
  int err = 0;       // errno of the failed step
};

// Close-on-exec, address reuse on; nonblocking when asked. Room for a burst of
// connections comes from backlog (the kernel caps it at somaxconn).
inline ListenResult OpenListeningPort(int port, int backlog, bool nonblocking) {
  ListenResult r;
  auto fail = [&r](ListenStep step, int fd) {
    r.failed = step;
    r.err = errno;
    if (fd >= 0) ::close(fd);
    return r;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return fail(ListenStep::kSocket, -1);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(ListenStep::kBind, fd);
  if (::listen(fd, backlog) != 0) return fail(ListenStep::kListen, fd);
  socklen_t alen = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0) r.port = ntohs(addr.sin_port);
  r.fd = fd;
  return r;
}

}  // namespace zel
