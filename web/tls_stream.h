// httplib's Stream over a non-blocking TLS connection whose first bytes were
// already read (by the console listener): those are served first, then reads
// wait for the socket up to a time-out.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <string>

namespace web {

// One accepted console connection, owned by the listener.
struct TlsConn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string peer, local;   // addresses as text
  int peer_port = 0, local_port = 0;
  std::string in;            // bytes read and not yet consumed
  size_t used = 0;           // consumed prefix of in
};

class TlsStream : public httplib::Stream {
 public:
  TlsStream(TlsConn& conn, int timeout_ms) : c_(conn), timeout_ms_(timeout_ms) {}
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return c_.fd; }

 private:
  TlsConn& c_;
  int timeout_ms_;
};

// Waits for the socket to allow what SSL asked for after result r of an SSL
// call; false on a time-out or when the connection failed or closed.
bool WaitTls(const TlsConn& c, int r, int timeout_ms);

}  // namespace web
