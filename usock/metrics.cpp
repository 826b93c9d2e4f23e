/*
 * Serves the RenderMetrics text over a small HTTP/1.1 listener. StartMetricsServer binds the
 * socket, creates a stop pipe and starts a thread in ServeLoop, which accepts a connection, lets
 * ServeOne read the request head and answer it, and closes it before accepting the next.
 * StopMetricsServer wakes that thread through the pipe and joins it. Start and stop are serialised
 * by g_ServerLock, and a joinable g_Thread is what marks the server as running; g_Port is atomic
 * so that it can be read without the lock.
 */
#include "metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon_counters.h"
#include "debuglog.h"
#include "engine_metrics.h"
#include "export.h"
#include "prom_text.h"

namespace {

constexpr int kRequestTimeoutMs = 2000;
constexpr size_t kMaxRequest = 8192;

std::mutex g_ServerLock;
std::thread g_Thread;
int g_ListenFd = -1;
int g_StopPipe[2] = {-1, -1};
std::atomic<int> g_Port{0};

std::string ReadProcText(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A short send resumes at off. MSG_NOSIGNAL turns a vanished peer into an error return instead
    // of a SIGPIPE, which would end the process by default.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Response(const char* status, const std::string& type, const std::string& body, bool head) {
  // Content-Length is the body's size even when head is true and the body is left out, so HEAD
  // shows the same headers as GET.
  std::string r = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head) r += body;
  return r;
}

// Reads the request head (until the blank line) within the time limit.
bool ReadRequestHead(int fd, std::string* head) {
  char buf[1024];
  while (head->find("\r\n\r\n") == std::string::npos && head->find("\n\n") == std::string::npos) {
    // Checked before the read, so the head can grow to at most 8192 + 1024 = 9216 bytes.
    if (head->size() > kMaxRequest) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kRequestTimeoutMs) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A peer that stops sending before the blank line is still answered from what arrived; with
    // nothing received there is no answer.
    if (n <= 0) return !head->empty();
    head->append(buf, static_cast<size_t>(n));
  }
  return true;
}

void ServeOne(int fd, const zel::Conf& conf) {
  std::string head;
  if (!ReadRequestHead(fd, &head)) return;
  std::istringstream line(head.substr(0, head.find_first_of("\r\n")));
  std::string method, target;
  line >> method >> target;
  const bool is_head = method == "HEAD";
  if (method != "GET" && !is_head) {
    SendAll(fd, Response("405 Method Not Allowed", "text/plain", "only GET\n", false));
    return;
  }
  // "/metrics?x=1" becomes "/metrics"; without a '?' find gives npos and substr keeps the whole
  // target.
  std::string path = target.substr(0, target.find('?'));
  if (path != "/metrics") {
    SendAll(fd, Response("404 Not Found", "text/plain", "try /metrics\n", is_head));
    return;
  }
  SendAll(fd, Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", RenderMetrics(conf), is_head));
}

// The conf is taken by value, so the thread has its own copy and the caller's may change or go
// away.
void ServeLoop(int listen_fd, int stop_fd, zel::Conf conf) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over a waiting connection.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeOne(fd, conf);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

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
  // Starting again while the thread runs changes nothing; a new listen address or port needs a
  // stop first.
  if (g_Thread.joinable() || conf.Num("metrics", "enabled") == 0) return 0;
  const std::string& host = conf.Str("metrics", "listen");
  long port = conf.Num("metrics", "port");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    WriteUserDebugLog(DebugText("Metrics endpoint: bad address %s:%ld", host.c_str(), port).c_str());
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    WriteUserDebugLog(DebugText("Metrics endpoint: cannot listen on %s:%ld errno=%d", host.c_str(), port, errno).c_str());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (::pipe2(g_StopPipe, O_CLOEXEC) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel picks the port, so the real one is read back before it is published.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  g_Port = ntohs(a.sin_port);
  g_ListenFd = fd;
  g_Thread = std::thread(ServeLoop, fd, g_StopPipe[0], conf);
  return 0;
}

void StopMetricsServer() {
  std::lock_guard<std::mutex> lock(g_ServerLock);
  if (!g_Thread.joinable()) return;
  // One byte makes the pipe readable and ends the endless poll. A connection being served is
  // finished first, and the join waits for it.
  char c = 1;
  (void)!::write(g_StopPipe[1], &c, 1);
  g_Thread.join();
  // Closed after the join because the thread still polls two of these descriptors until it
  // returns.
  for (int* fd : {&g_ListenFd, &g_StopPipe[0], &g_StopPipe[1]}) {
    ::close(*fd);
    *fd = -1;
  }
  g_Port = 0;
}

int MetricsServerPort() { return g_Port.load(); }
