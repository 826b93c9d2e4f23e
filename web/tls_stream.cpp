/*
 * Lets httplib read and write over a non-blocking TLS socket: an SSL call that cannot finish waits
 * in WaitTls for the direction SSL asked for and is tried again. Bytes already held in the
 * connection's buffer are handed out before SSL is read. Time-outs and broken connections come
 * back as -1.
 */
#include "tls_stream.h"

#include <openssl/err.h>
#include <poll.h>

#include <climits>
#include <cstring>

namespace web {
namespace {

bool WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

int Clamp(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

bool WaitTls(const TlsConn& c, int r, int timeout_ms) {
  switch (SSL_get_error(c.ssl, r)) {
    case SSL_ERROR_WANT_READ: return WaitFd(c.fd, POLLIN, timeout_ms);
    case SSL_ERROR_WANT_WRITE: return WaitFd(c.fd, POLLOUT, timeout_ms);
    default: return false;
  }
}

bool TlsStream::is_readable() const {
  // Bytes SSL has already decrypted are invisible to poll, so SSL_pending is asked before waiting
  // on the socket.
  return c_.used < c_.in.size() || SSL_pending(c_.ssl) > 0 || WaitFd(c_.fd, POLLIN, timeout_ms_);
}

bool TlsStream::is_writable() const { return WaitFd(c_.fd, POLLOUT, timeout_ms_); }

ssize_t TlsStream::read(char* ptr, size_t size) {
  if (c_.used < c_.in.size()) {
    size_t n = std::min(size, c_.in.size() - c_.used);
    std::memcpy(ptr, c_.in.data() + c_.used, n);
    c_.used += n;
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue; an old entry there would make a mere
    // retry look fatal.
    ERR_clear_error();
    int r = SSL_read(c_.ssl, ptr, Clamp(size));
    if (r > 0) return r;
    // The peer closed TLS in order: end of data, not an error.
    if (SSL_get_error(c_.ssl, r) == SSL_ERROR_ZERO_RETURN) return 0;
    if (!WaitTls(c_, r, timeout_ms_)) return -1;
  }
}

ssize_t TlsStream::write(const char* ptr, size_t size) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_write(c_.ssl, ptr, Clamp(size));
    if (r > 0) return r;
    if (!WaitTls(c_, r, timeout_ms_)) return -1;
  }
}

void TlsStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = c_.peer;
  port = c_.peer_port;
}

void TlsStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = c_.local;
  port = c_.local_port;
}

}  // namespace web
