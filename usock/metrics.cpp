/*
 * Serves the daemon's counters as plain text over HTTP, from one background thread that starts and
 * stops on request. StartMetricsServer opens the listening socket and a stop pipe, then hands both
 * to a MetricsLoop, whose poll loop accepts connections, reads each request and sends the answer
 * without blocking on a peer. RenderMetrics builds the body afresh for each good GET or HEAD.
 * StopMetricsServer wakes the loop through the pipe, joins the thread and only then closes the
 * descriptors they shared.
 */
#include "metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon_counters.h"
#include "debuglog.h"
#include "engine_metrics.h"
#include "export.h"
#include "prom_text.h"

namespace {

// Each connection has this long for its request and the answer; the others
// are served meanwhile, so a silent or slow one delays no scrape.
constexpr auto kPeerTimeout = std::chrono::seconds(2);
// Checked after each read is appended: a request of exactly 8192 bytes still passes, a longer one
// is closed without an answer.
constexpr size_t kMaxRequest = 8192;
// Connections served at once; a newcomer beyond them ends the one nearest its time-out.
constexpr size_t kMaxPeers = 64;
// Bounds the time one pass spends accepting; what is left stays in the backlog, and the next poll
// reports it again.
constexpr int kAcceptsPerPass = 16;

using Clock = std::chrono::steady_clock;

// Held for the whole of a start or stop, so the thread, the listening socket and the pipe change
// together. The port is atomic and is read without it.
std::mutex g_ServerLock;
std::thread g_Thread;
int g_ListenFd = -1;
int g_StopPipe[2] = {-1, -1};
std::atomic<int> g_Port{0};

// A file that cannot be opened gives an empty string, not an error.
std::string ReadProcText(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// For HEAD the body is left out, but Content-Length still gives the size a GET would have had.
std::string Response(const char* status, const std::string& type, const std::string& body, bool head) {
  std::string r = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head) r += body;
  return r;
}

bool HeadComplete(const std::string& in) {
  return in.find("\r\n\r\n") != std::string::npos || in.find("\n\n") != std::string::npos;
}

// The whole answer to a request head.
std::string Answer(const std::string& head, const zel::Conf& conf) {
  std::istringstream line(head.substr(0, head.find_first_of("\r\n")));
  std::string method, target;
  line >> method >> target;
  const bool is_head = method == "HEAD";
  if (method != "GET" && !is_head) return Response("405 Method Not Allowed", "text/plain", "only GET\n", false);
  // The query is ignored: "/metrics?x=1" is cut to "/metrics". Without a '?', find gives npos and
  // the whole target is kept.
  std::string path = target.substr(0, target.find('?'));
  if (path != "/metrics") return Response("404 Not Found", "text/plain", "try /metrics\n", is_head);
  return Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", RenderMetrics(conf), is_head);
}

// One connection: its request as it arrives, then its answer as the peer takes it.
struct Peer {
  int fd = -1;
  // Set once at accept and never extended, so sending a byte now and then does not keep a
  // connection open.
  Clock::time_point deadline;
  std::string in, out;
  size_t sent = 0;
  bool answering = false;
};

class MetricsLoop {
 public:
  MetricsLoop(int listen_fd, int stop_fd, zel::Conf conf)
      : listen_fd_(listen_fd), stop_fd_(stop_fd), conf_(std::move(conf)) {}
  ~MetricsLoop() {
    for (Peer& p : peers_) ::close(p.fd);
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      // Slots 0 and 1 are fixed, so peers_[i] is at fds[i + 2]. This holds only while peers_ is
      // unchanged after the poll, which is why erasing and accepting come after serving.
      fds.assign({{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}});
      for (const Peer& p : peers_) fds.push_back({p.fd, static_cast<short>(p.answering ? POLLOUT : POLLIN), 0});
      if (::poll(fds.data(), fds.size(), WaitMs()) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      auto now = Clock::now();
      for (size_t i = 0; i < peers_.size(); ++i)
        if (fds[i + 2].revents) Serve(peers_[i]);
      // Drops both the peers Serve has closed (fd -1) and those out of time, which are closed
      // here.
      std::erase_if(peers_, [&](Peer& p) {
        if (p.fd >= 0 && now < p.deadline) return false;
        if (p.fd >= 0) ::close(p.fd);
        return true;
      });
      if (fds[0].revents & POLLIN) Accept(now);
    }
  }

 private:
  int WaitMs() const {
    if (peers_.empty()) return -1;
    auto first = peers_.front().deadline;
    for (const Peer& p : peers_) first = std::min(first, p.deadline);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    // The cast cuts fractions off: with 0.4 ms left it gives 0, and poll would spin until the
    // deadline. Adding 1 sleeps just past it; a deadline already gone is clamped to 0.
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 2000));
  }

  void Accept(Clock::time_point now) {
    for (int k = 0; k < kAcceptsPerPass; ++k) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (peers_.size() >= kMaxPeers) {
        auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                       [](const Peer& a, const Peer& b) { return a.deadline < b.deadline; });
        ::close(oldest->fd);
        peers_.erase(oldest);
      }
      Peer p;
      p.fd = fd;
      p.deadline = now + kPeerTimeout;
      peers_.push_back(std::move(p));
    }
  }

  // Reads or writes what the connection allows now; fd -1 once it is done.
  void Serve(Peer& p) {
    if (!p.answering) {
      char buf[1024];
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n > 0) p.in.append(buf, static_cast<size_t>(n));
      // A peer that closes its sending side after a partial head is still answered from what
      // arrived; one that sent nothing is closed.
      bool ended = n <= 0;
      if (p.in.size() > kMaxRequest || (ended && p.in.empty())) return Close(p);
      if (!ended && !HeadComplete(p.in)) return;
      p.out = Answer(p.in, conf_);
      p.answering = true;
    }
    // The send is tried at once, without waiting for POLLOUT. When the socket buffer fills, sent
    // keeps the place: after 4000 of 10000 bytes the next pass goes on from byte 4000.
    while (p.sent < p.out.size()) {
      ssize_t n = ::send(p.fd, p.out.data() + p.sent, p.out.size() - p.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return Close(p);
      p.sent += static_cast<size_t>(n);
    }
    ::shutdown(p.fd, SHUT_WR);
    Close(p);
  }

  static void Close(Peer& p) {
    ::close(p.fd);
    // Only marks the peer; Run erases it later, since it is still walking peers_ by index.
    p.fd = -1;
  }

  int listen_fd_, stop_fd_;
  zel::Conf conf_;
  std::vector<Peer> peers_;
};

void ServeLoop(int listen_fd, int stop_fd, zel::Conf conf) { MetricsLoop(listen_fd, stop_fd, std::move(conf)).Run(); }

}  // namespace

std::string RenderMetrics(const zel::Conf& conf) {
  PromWriter out;
  RenderDaemonCounters(out);
  RenderExportQueues(out);
  const std::string& channel = conf.Str("paths", "channel_socket");
  RenderEngineCounters(out, EngineCountersPath(channel));
  RenderNfqueueStats(out, ReadProcText(kNfqueueProcPath), static_cast<int>(conf.Num("engine", "first_queue")),
                     static_cast<int>(conf.Num("engine", "queues")));
  return out.Take();
}

int StartMetricsServer(const zel::Conf& conf) {
  std::lock_guard<std::mutex> lock(g_ServerLock);
  // Already running or switched off in the configuration counts as success.
  if (g_Thread.joinable() || conf.Num("metrics", "enabled") == 0) return 0;
  const std::string& host = conf.Str("metrics", "listen");
  long port = conf.Num("metrics", "port");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The range is tested on the long, because the cast above would turn 70000 into 4464. The host
  // must be a dotted IPv4 address; names are not resolved.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    WriteUserDebugLog(DebugText("Metrics endpoint: bad address %s:%ld", host.c_str(), port).c_str());
    return -1;
  }
  // Several accepts a pass: the last must find the backlog empty without waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    WriteUserDebugLog(DebugText("Metrics endpoint: cannot listen on %s:%ld errno=%d", host.c_str(), port, errno).c_str());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (::pipe2(g_StopPipe, O_CLOEXEC) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // With port 0 configured the system picks a free one, so the real number is read back from the
  // socket.
  g_Port = ntohs(a.sin_port);
  g_ListenFd = fd;
  g_Thread = std::thread(ServeLoop, fd, g_StopPipe[0], conf);
  return 0;
}

void StopMetricsServer() {
  std::lock_guard<std::mutex> lock(g_ServerLock);
  if (!g_Thread.joinable()) return;
  char c = 1;
  (void)!::write(g_StopPipe[1], &c, 1);
  // Join before closing: the loop must not poll a descriptor number that is closed or already
  // reused. The loop never takes g_ServerLock, so waiting with it held cannot deadlock.
  g_Thread.join();
  for (int* fd : {&g_ListenFd, &g_StopPipe[0], &g_StopPipe[1]}) {
    ::close(*fd);
    *fd = -1;
  }
  g_Port = 0;
}

int MetricsServerPort() { return g_Port.load(); }
