// The console's sockets: accepts (an address that may not manage is closed
// before its TLS handshake, each address holds a bounded number of
// connections), runs handshakes and reads requests in one poll loop under
// deadlines, and hands only whole requests to the workers, so a slow client
// holds a connection slot, never a worker.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "request_head.h"
#include "tls_stream.h"

namespace web {

struct ListenerLimits {
  int handshake_ms = 10000;       // accept to finished handshake
  int request_ms = 10000;         // a whole request, from when one is awaited
  int worker_io_ms = 10000;       // a worker's wait for more body or for the peer to read
  int per_address = 16;           // connections of one address
  size_t max_connections = 512;   // in all
  int backlog = 1024;
  int workers = 8;
  HeadLimits head;
};

class ConsoleListener {
 public:
  // May this peer connect (to local)? Asked at accept, before the handshake.
  using Admit = std::function<bool(const std::string& peer, const std::string& local)>;
  // Answers the one request at the front of the stream; true keeps the connection.
  using Serve = std::function<bool(TlsStream&, SSL*)>;

  ConsoleListener(ListenerLimits limits, Admit admit, Serve serve);
  ~ConsoleListener();
  // The bound port (port 0: any free one), or -1 with *error.
  int Bind(const std::string& host, int port, std::string* error);
  // ctx must outlive Run. Blocks until Stop.
  void Run(SSL_CTX* ctx);
  void Stop();

 private:
  struct Conn;
  void Accept(SSL_CTX* ctx);
  bool MakeRoom(const std::string& peer);
  void Step(Conn& c);
  void ReadRequest(Conn& c);
  void Refuse(Conn& c, const char* status_line);
  void HandOff(Conn& c);
  void TakeBack();
  void Close(int fd);

  ListenerLimits limits_;
  Admit admit_;
  Serve serve_;
  int listen_fd_ = -1, wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  // Owned by the Run thread; a busy connection is the worker's until handed back.
  std::map<int, std::unique_ptr<Conn>> conns_;
  std::unique_ptr<httplib::ThreadPool> pool_;
  std::map<std::string, int> per_address_;
  unsigned long long accepted_ = 0;
  std::mutex back_mutex_;
  std::vector<std::pair<int, bool>> back_;   // fd, keep
};

}  // namespace web
