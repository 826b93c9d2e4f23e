// A small stand-in for the gateway's command server on loopback: it reads
// 1036-byte frames, records them and answers each with what the responder
// returns (nothing: no answer; "\x01close": the connection is dropped).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_client.h"

namespace hadlex::test {

class TestGateway {
 public:
  using Responder = std::function<std::optional<std::string>(const TerminalFrame&)>;

  // Heartbeats get "1"; a type 16 request gets a pass for its own id.
  static std::optional<std::string> PassAll(const TerminalFrame& f) {
    if (f.type == CMD_TERMINAL_CON) return std::string("1");
    return "id=" + IdOf(f) + "\nresult=0\nreason=0";
  }

  static std::string IdOf(const TerminalFrame& f) {
    std::string body(f.data, strnlen(f.data, sizeof f.data));
    if (!body.starts_with("id=")) return "";
    return body.substr(3, body.find('\n') - 3);
  }

  explicit TestGateway(Responder r = PassAll) : responder_(std::move(r)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestGateway() { Stop(); }

  void Stop() {
    if (stop_.exchange(true)) return;
    acceptor_.join();
    std::vector<std::thread> t;
    {
      std::lock_guard g(mu_);
      t.swap(conns_);
    }
    for (auto& c : t) c.join();
    ::close(listen_);
  }

  int Port() const { return port_; }
  void SetResponder(Responder r) {
    std::lock_guard g(mu_);
    responder_ = std::move(r);
  }
  std::vector<TerminalFrame> Frames() const {
    std::lock_guard g(mu_);
    return frames_;
  }
  int Count(uint32_t type) const {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& f : frames_) n += f.type == type;
    return n;
  }
  int Connections() const { return accepted_.load(); }
  // Closes a connection that has carried nothing for `ms`, as the gateway does.
  void SetIdleClose(int ms) { idleCloseMs_ = ms; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard g(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::vector<char> buf;
    char chunk[4096];
    auto last = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        int idle = idleCloseMs_.load();
        if (idle > 0 && std::chrono::steady_clock::now() - last > std::chrono::milliseconds(idle)) break;
        continue;
      }
      last = std::chrono::steady_clock::now();
      ssize_t r = ::recv(c, chunk, sizeof chunk, 0);
      if (r <= 0) break;
      buf.insert(buf.end(), chunk, chunk + r);
      bool drop = false;
      while (buf.size() >= sizeof(TerminalFrame)) {
        TerminalFrame f = DecodeTerminalFrame(reinterpret_cast<const char*>(buf.data()));
        buf.erase(buf.begin(), buf.begin() + kTerminalFrameSize);
        Responder resp;
        {
          std::lock_guard g(mu_);
          frames_.push_back(f);
          resp = responder_;
        }
        std::optional<std::string> answer;
        {
          // Responders keep plain state; they answer one frame at a time.
          std::lock_guard g(respondMu_);
          answer = resp(f);
        }
        if (answer && *answer == "\x01close") {
          drop = true;
          break;
        }
        if (answer) ::send(c, answer->data(), answer->size(), MSG_NOSIGNAL);
      }
      if (drop) break;
    }
    ::close(c);
  }

  Responder responder_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> idleCloseMs_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::mutex respondMu_;
  std::vector<std::thread> conns_;
  std::vector<TerminalFrame> frames_;
};

// A loopback port where nothing listens, held for the object's lifetime: the
// socket is bound but never listens, so a connect is refused, and no other
// listener, nor an outgoing connection's own end, can take the port meanwhile
// (a port merely closed again can be, by a parallel test or a self-connect).
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace hadlex::test
