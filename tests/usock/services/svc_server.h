// The command server and the daemon's channel end running inside the test
// process, a recording engine socket, and small TCP clients.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debuglog.h"
#include "svc_fixture.h"
#include "usr_to_kernel.h"
#include "usr_to_terminal.h"

namespace svc {

// Binds the engine's channel path and keeps every frame it receives.
class EngineRecorder {
 public:
  explicit EngineRecorder(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    reader_ = std::thread([this] { Read(); });
  }
  ~EngineRecorder() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // (type, first body word) of every frame so far.
  std::vector<std::pair<int, int32_t>> Frames() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.clear();
  }

 private:
  void Read() {
    std::vector<unsigned char> buf(kFrameSize);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < static_cast<ssize_t>(kNetlinkHeaderSize + 16)) continue;
      KernelMessage m;
      std::memcpy(&m, buf.data() + kNetlinkHeaderSize, sizeof m);
      int32_t first;
      std::memcpy(&first, m.body, sizeof first);
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back({m.type, first});
    }
  }
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<std::pair<int, int32_t>> frames_;
};

// The daemon's channel socket with its receiving thread.
class KernelChannel {
 public:
  explicit KernelChannel(const std::string& engine_path) : engine_(engine_path) {
    SetChannelSocketPath(engine_path);
    thread_ = std::thread([] { open_sock_to_kernel(); });
    for (int i = 0; i < 200 && ::access(GetDaemonSocketPath().c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~KernelChannel() {
    close_sock_to_kernel();
    thread_.join();
  }
  EngineRecorder& engine() { return engine_; }

 private:
  EngineRecorder engine_;
  std::thread thread_;
};

// The command server on an ephemeral loopback-reachable port.
class TerminalServer {
 public:
  TerminalServer() {
    EXPECT_EQ(create_sock_to_terminal(), 0);
    port_ = GetTerminalListenPort();
    thread_ = std::thread([this] {
      result_ = serve_sock_to_terminal(&stop_, &why_);
      ended_ = true;
    });
  }
  ~TerminalServer() { Stop(); }
  // Returns the loop's result (0 when stopped from here).
  int Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      WakeUp();
      thread_.join();
      close_sock_to_terminal();
    }
    return result_;
  }
  int port() const { return port_; }
  // True once the loop has returned (by itself or from Stop).
  bool Ended() const { return ended_; }
  // Valid after Stop().
  const std::string& why() const { return why_; }

 private:
  // A connection ends the server's one-second wait at once.
  void WakeUp() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
  int port_ = 0;
  int result_ = 0;
  std::string why_;
};

inline std::string Frame(uint32_t type, int32_t len, const void* data = nullptr, size_t data_size = 0) {
  TerminalFrame r{};
  r.type = type;
  r.len = len;
  if (data) std::memcpy(r.data, data, std::min(data_size, sizeof r.data));
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

inline std::string TextFrame(uint32_t type, const std::string& text) {
  return Frame(type, static_cast<int32_t>(text.size()), text.data(), text.size());
}

inline std::string IntFrame(uint32_t type, int32_t value, int32_t len = 4) {
  return Frame(type, len, &value, sizeof value);
}

class Client {
 public:
  // from: the source address (a 127.x.y.z address stands in for another host).
  explicit Client(int port, const char* addr = "127.0.0.1", const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  Client(Client&& o) noexcept : fd_(o.fd_), connected_(o.connected_) { o.fd_ = -1; }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Waits up to timeout_ms for a reply, then takes what follows within quiet_ms.
  std::string Read(int timeout_ms = 5000, int quiet_ms = 30) {
    std::string out;
    char buf[4096];
    int wait = timeout_ms;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (quiet_ms <= 0) break;
      wait = quiet_ms;
    }
    return out;
  }
  // What has arrived already, without waiting.
  std::string Pending() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string Ask(const std::string& frame) {
    Send(frame);
    return Read();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A connection the server has accepted and answered once (the listen
// backlog is small: connecting faster than the server accepts stalls in SYN retries).
inline Client Served(int port) {
  Client c(port);
  c.Send(Frame(CMD_TERMINAL_CON, 0));
  EXPECT_EQ(c.Read(5000, 0), "1");
  return c;
}

// What c got for its last request, once the server has surely handled it: c's
// bytes were readable in the pass that answers a later connection's first
// heartbeat, so after its second heartbeat nothing more can come for c.
inline std::string Settled(Client& c, int port) {
  Client probe(port);
  EXPECT_EQ(probe.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  EXPECT_EQ(probe.Ask(Frame(CMD_TERMINAL_CON, 0)), "1");
  return c.Pending();
}

}  // namespace svc
