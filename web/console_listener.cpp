#include "console_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace web {
namespace {

using Clock = std::chrono::steady_clock;

std::string AddressText(const sockaddr_storage& a, int* port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    *port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    *port = ntohs(v6.sin6_port);
  }
  std::string s = buf;
  // An IPv4 peer of a dual-stack socket counts as that IPv4 address.
  return s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos ? s.substr(7) : s;
}

}  // namespace

struct ConsoleListener::Conn {
  enum State { kHandshake, kRequest, kBusy } state = kHandshake;
  TlsConn tls;
  unsigned long long seq = 0;   // accept order
  Clock::time_point deadline;
  bool want_write = false;
};

ConsoleListener::ConsoleListener(ListenerLimits limits, Admit admit, Serve serve)
    : limits_(limits), admit_(std::move(admit)), serve_(std::move(serve)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ConsoleListener::~ConsoleListener() {
  for (auto& [fd, c] : conns_) {
    SSL_free(c->tls.ssl);
    ::close(fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int ConsoleListener::Bind(const std::string& host, int port, std::string* error) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    *error = "cannot resolve " + host;
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, limits_.backlog) != 0) {
    *error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int bound_port = 0;
  AddressText(bound, &bound_port);
  listen_fd_ = fd;
  return bound_port;
}

void ConsoleListener::Stop() {
  stop_ = true;
  uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {
  }
}

void ConsoleListener::Close(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  if (--per_address_[it->second->tls.peer] <= 0) per_address_.erase(it->second->tls.peer);
  SSL_free(it->second->tls.ssl);
  ::close(fd);
  conns_.erase(it);
}

void ConsoleListener::Accept(SSL_CTX* ctx) {
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage peer{}, local{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    auto c = std::make_unique<Conn>();
    c->tls.fd = fd;
    c->tls.peer = AddressText(peer, &c->tls.peer_port);
    c->tls.local = AddressText(local, &c->tls.local_port);
    auto count = per_address_.find(c->tls.peer);
    bool full = count != per_address_.end() && count->second >= limits_.per_address;
    if (full || !admit_(c->tls.peer, c->tls.local) ||
        (conns_.size() >= limits_.max_connections && !MakeRoom(c->tls.peer)) || !(c->tls.ssl = SSL_new(ctx))) {
      ::close(fd);
      continue;
    }
    int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    SSL_set_fd(c->tls.ssl, fd);
    SSL_set_accept_state(c->tls.ssl);
    c->deadline = Clock::now() + std::chrono::milliseconds(limits_.handshake_ms);
    c->seq = ++accepted_;
    ++per_address_[c->tls.peer];
    conns_[fd] = std::move(c);
  }
}

// All connections taken: a few addresses must not hold them. The address
// holding most (if more than peer) gives up its oldest connection that waits
// for a request; false when there is none to give.
bool ConsoleListener::MakeRoom(const std::string& peer) {
  auto own = per_address_.find(peer);
  int mine = own == per_address_.end() ? 0 : own->second;
  const std::string* heaviest = nullptr;
  int most = mine;
  for (const auto& [address, n] : per_address_)
    if (n > most) {
      most = n;
      heaviest = &address;
    }
  if (!heaviest) return false;
  Conn* oldest = nullptr;
  for (auto& [fd, c] : conns_)
    if (c->state != Conn::kBusy && c->tls.peer == *heaviest && (!oldest || c->seq < oldest->seq)) oldest = c.get();
  if (!oldest) return false;
  Close(oldest->tls.fd);
  return true;
}

void ConsoleListener::Step(Conn& c) {
  if (c.state == Conn::kHandshake) {
    ERR_clear_error();
    int r = SSL_do_handshake(c.tls.ssl);
    if (r != 1) {
      int e = SSL_get_error(c.tls.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.want_write = e == SSL_ERROR_WANT_WRITE;
        return;
      }
      return Close(c.tls.fd);
    }
    c.state = Conn::kRequest;
    c.deadline = Clock::now() + std::chrono::milliseconds(limits_.request_ms);
  }
  ReadRequest(c);
}

void ConsoleListener::ReadRequest(Conn& c) {
  TlsConn& t = c.tls;
  if (t.used > 0) {
    t.in.erase(0, t.used);
    t.used = 0;
  }
  // No more than a whole request may hold is read ahead.
  const size_t cap = limits_.head.max_bytes + limits_.head.max_body;
  char buf[16 * 1024];
  for (;;) {
    RequestHead head = JudgeRequestHead(t.in, limits_.head);
    if (head.kind == RequestHead::kComplete) return HandOff(c);
    if (head.kind == RequestHead::kTooLarge)
      return Refuse(c, "HTTP/1.1 431 Request Header Fields Too Large");
    if (t.in.size() >= cap) return Close(t.fd);
    ERR_clear_error();
    int r = SSL_read(t.ssl, buf, static_cast<int>(std::min(sizeof buf, cap - t.in.size())));
    if (r > 0) {
      t.in.append(buf, static_cast<size_t>(r));
      continue;
    }
    int e = SSL_get_error(t.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      c.want_write = e == SSL_ERROR_WANT_WRITE;
      return;
    }
    return Close(t.fd);
  }
}

// Said once, without waiting on the peer, and closed.
void ConsoleListener::Refuse(Conn& c, const char* status_line) {
  std::string reply = std::string(status_line) +
                      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 25\r\n"
                      "Connection: close\r\n\r\n{\"error\":\"bad_request\"}\r\n";
  ERR_clear_error();
  SSL_write(c.tls.ssl, reply.data(), static_cast<int>(reply.size()));
  SSL_shutdown(c.tls.ssl);
  Close(c.tls.fd);
}

void ConsoleListener::HandOff(Conn& c) {
  c.state = Conn::kBusy;
  TlsConn* t = &c.tls;
  pool_->enqueue([this, t] {
    TlsStream stream(*t, limits_.worker_io_ms);
    bool keep = serve_(stream, t->ssl);
    {
      std::lock_guard<std::mutex> lock(back_mutex_);
      back_.emplace_back(t->fd, keep);
    }
    uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) {
    }
  });
}

void ConsoleListener::TakeBack() {
  uint64_t n;
  while (::read(wake_fd_, &n, sizeof n) > 0) {
  }
  std::vector<std::pair<int, bool>> back;
  {
    std::lock_guard<std::mutex> lock(back_mutex_);
    back.swap(back_);
  }
  for (auto [fd, keep] : back) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    if (!keep) {
      SSL_shutdown(c.tls.ssl);
      Close(fd);
      continue;
    }
    // The next request, perhaps already read (pipelined, or held by TLS).
    c.state = Conn::kRequest;
    c.want_write = false;
    c.deadline = Clock::now() + std::chrono::milliseconds(limits_.request_ms);
    ReadRequest(c);
  }
}

void ConsoleListener::Run(SSL_CTX* ctx) {
  pool_ = std::make_unique<httplib::ThreadPool>(static_cast<size_t>(std::max(1, limits_.workers)));
  std::vector<pollfd> fds;
  while (!stop_) {
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    Clock::time_point now = Clock::now(), next = now + std::chrono::seconds(1);
    for (auto& [fd, c] : conns_) {
      if (c->state == Conn::kBusy) continue;
      fds.push_back({fd, static_cast<short>(c->want_write ? POLLOUT : POLLIN), 0});
      next = std::min(next, c->deadline);
    }
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
    if (::poll(fds.data(), fds.size(), std::max(wait, 1)) < 0 && errno != EINTR) break;
    if (fds[0].revents) TakeBack();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = conns_.find(fds[i].fd);
      // Handed back and read already by TakeBack, or closed there.
      if (it == conns_.end() || it->second->state == Conn::kBusy) continue;
      Step(*it->second);
    }
    if (fds[1].revents) Accept(ctx);
    now = Clock::now();
    std::vector<int> late;
    for (auto& [fd, c] : conns_)
      if (c->state != Conn::kBusy && c->deadline <= now) late.push_back(fd);
    for (int fd : late) Close(fd);
  }
  // The workers finish what they hold; then every connection closes.
  pool_->shutdown();
  pool_.reset();
  std::vector<int> all;
  for (auto& [fd, c] : conns_) all.push_back(fd);
  for (int fd : all) Close(fd);
}

}  // namespace web
