#include "command_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

namespace web {
namespace {

// Replies carry no length: a short quiet spell after the first bytes ends one.
constexpr int kReplySettleMs = 300;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

CommandReply CommandClient::Command(uint32_t type, const std::string& data) const {
  // Only verification and the route list answer with text; the rest with one byte.
  return Exchange(command_port_, EncodeTerminalFrame(type, data), type == CMD_FILE_TRANS || type == CMD_ROUTE_LIST);
}

CommandReply CommandClient::CommandInt(uint32_t type, int32_t value) const {
  return Command(type, EncodeTerminalInt(value));
}

CommandReply CommandClient::Supervisor(int32_t type) const {
  return Exchange(supervisor_port_, EncodeSupervisorRequest(static_cast<uint32_t>(type)), false);
}

CommandReply CommandClient::Exchange(int port, const std::string& request, bool text_reply) const {
  CommandReply r;
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host_.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    r.error = "cannot resolve " + host_;
    return r;
  }
  Fd s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only the first resolved address is tried.
  int rc = s.fd < 0 ? -1 : ::connect(s.fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    r.error = "cannot connect to " + host_ + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return r;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      r.error = std::string("send failed: ") + std::strerror(errno);
      return r;
    }
    sent += static_cast<size_t>(n);
  }
  // The deadline covers only the wait for the first bytes; after that each read gets a fresh
  // kReplySettleMs. The steady clock keeps it right even when a command changes the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    int wait = r.text.empty()
                   ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count())
                   : kReplySettleMs;
    if (wait <= 0) break;
    pollfd p{s.fd, POLLIN, 0};
    // A timeout and a poll error both end the reading, and whatever has arrived so far is the
    // reply.
    if (::poll(&p, 1, wait) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.text.append(buf, static_cast<size_t>(n));
    // Short replies return at once, without paying the settle time.
    if (!text_reply) break;
  }
  // Any byte counts as an answer, even "0"; whether it means success is left to ok().
  r.answered = !r.text.empty();
  if (!r.answered) r.error = "no reply from " + host_ + ":" + std::to_string(port);
  return r;
}

}  // namespace web
