/*
 * Draws port numbers from 20000 to 31999 until a trial bind on all local addresses succeeds; the
 * trial socket is closed again, so the port is free at that moment but not reserved.
 */
#include "free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace ztest {

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

int FreePort() {
  // Process id and clock seed the draw, so test programs running side by side tend to try
  // different ports.
  static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  for (;;) {
    int port = 20000 + static_cast<int>(pick() % 12000);
    if (PortFree(port)) return port;
  }
}

}  // namespace ztest
