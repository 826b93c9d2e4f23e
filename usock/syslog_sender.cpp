#include "syslog_sender.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr int kSendTimeoutSec = 2;

// Non-blocking connect with a time limit, then back to blocking with a send timeout.
int ConnectWithin(const addrinfo* ai, int type) {
  int fd = ::socket(ai->ai_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, kConnectTimeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{kSendTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

bool ParseSyslogTransport(std::string_view text, SyslogSender::Transport* out) {
  if (text == "udp") *out = SyslogSender::Transport::kUdp;
  else if (text == "tcp") *out = SyslogSender::Transport::kTcp;
  else return false;
  return true;
}

SyslogSender::SyslogSender(std::string host, int port, Transport transport)
    : host_(std::move(host)), port_(port), transport_(transport) {}

SyslogSender::~SyslogSender() { Close(); }

void SyslogSender::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SyslogSender::Connect() {
  if (fd_ >= 0) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  const int type = transport_ == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &res) != 0) return false;
  for (addrinfo* ai = res; ai && fd_ < 0; ai = ai->ai_next) fd_ = ConnectWithin(ai, type);
  ::freeaddrinfo(res);
  return fd_ >= 0;
}

bool SyslogSender::Send(std::string_view message) {
  if (!Connect()) return false;
  std::string frame;
  if (transport_ == Transport::kTcp) frame = std::to_string(message.size()) + " ";
  frame.append(message);
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool SyslogSender::SendAll(const std::vector<std::string>& messages, size_t* done) {
  if (transport_ == Transport::kUdp) {
    // One datagram per message, many per system call.
    while (*done < messages.size()) {
      if (!Connect()) return false;
      mmsghdr hdrs[64] = {};
      iovec iov[64];
      unsigned n = 0;
      for (size_t i = *done; i < messages.size() && n < 64; ++i, ++n) {
        iov[n] = {const_cast<char*>(messages[i].data()), messages[i].size()};
        hdrs[n].msg_hdr.msg_iov = &iov[n];
        hdrs[n].msg_hdr.msg_iovlen = 1;
      }
      int sent = ::sendmmsg(fd_, hdrs, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        Close();
        return false;
      }
      *done += static_cast<size_t>(sent);
    }
    return true;
  }
  if (*done >= messages.size()) return true;
  if (!Connect()) return false;
  std::string stream;
  std::vector<size_t> ends;  // where each message's frame ends in the stream
  for (size_t i = *done; i < messages.size(); ++i) {
    stream += std::to_string(messages[i].size());
    stream += ' ';
    stream += messages[i];
    ends.push_back(stream.size());
  }
  size_t off = 0;
  bool ok = true;
  while (off < stream.size()) {
    ssize_t n = ::send(fd_, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  size_t whole = 0;
  while (whole < ends.size() && ends[whole] <= off) ++whole;
  *done += whole;
  if (!ok) Close();
  return ok;
}
