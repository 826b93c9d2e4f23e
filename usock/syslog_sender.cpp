/*
 * Delivers messages over one connection held in fd_, where a negative value means none. Send and
 * SendAll first call Connect, which resolves the host, tries its addresses through ConnectWithin
 * and for TLS runs StartTls; Write then hides whether the bytes go out plain or encrypted. When a
 * write fails, Close drops session and socket so that the next call connects afresh, while loaded
 * TLS credentials are kept for reuse. Nothing here is locked.
 */
#include "syslog_sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <cerrno>
#include <fcntl.h>

#include "debuglog.h"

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
    // The socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
    // which.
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
  // A plain send that stays blocked this long returns -1, which the callers of Write treat as a
  // broken connection.
  timeval tv{kSendTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

// The match is exact, so "UDP" is refused; *out is left as it was on false.
bool ParseSyslogTransport(std::string_view text, SyslogSender::Transport* out) {
  if (text == "udp") *out = SyslogSender::Transport::kUdp;
  else if (text == "tcp") *out = SyslogSender::Transport::kTcp;
  else if (text == "tls") *out = SyslogSender::Transport::kTls;
  else return false;
  return true;
}

// The credentials outlive a connection; the session belongs to one and is null in between.
struct SyslogSender::TlsState {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
};

SyslogSender::SyslogSender(std::string host, int port, Transport transport, SyslogTls tls)
    : host_(std::move(host)), port_(port), transport_(transport), tls_(std::move(tls)) {
  if (tls_.server_name.empty()) tls_.server_name = host_;
}

SyslogSender::~SyslogSender() {
  // The session uses the credentials, so it has to go before they are freed.
  Close();
  if (tls_state_) {
    if (tls_state_->cred) gnutls_certificate_free_credentials(tls_state_->cred);
    delete tls_state_;
  }
}

void SyslogSender::Close() {
  if (tls_state_ && tls_state_->session) {
    gnutls_deinit(tls_state_->session);
    tls_state_->session = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A problem is written to the debug log once, not on every retry.
void SyslogSender::Report(const std::string& problem) {
  // An empty problem clears the memory: Connect reports one on success, so a failure that comes
  // back after a good connection is logged again.
  if (problem == last_problem_) return;
  last_problem_ = problem;
  if (!problem.empty()) WriteUserDebugLog(("Export: syslog " + host_ + ": " + problem).c_str());
}

bool SyslogSender::StartTls() {
  if (!tls_state_) tls_state_ = new TlsState;
  TlsState& t = *tls_state_;
  // The files are read once and the result kept, so later changes to them are not noticed by this
  // sender. A failed load resets cred to null, and the next attempt reads them again.
  if (!t.cred) {
    if (gnutls_certificate_allocate_credentials(&t.cred) != GNUTLS_E_SUCCESS) return false;
    // The call returns the number of certificates loaded, so zero is a failure too.
    if (gnutls_certificate_set_x509_trust_file(t.cred, tls_.ca_file.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
      Report("no CA certificate in " + tls_.ca_file);
      gnutls_certificate_free_credentials(t.cred);
      t.cred = nullptr;
      return false;
    }
    if (!tls_.cert_file.empty() &&
        gnutls_certificate_set_x509_key_file(t.cred, tls_.cert_file.c_str(), tls_.key_file.c_str(),
                                             GNUTLS_X509_FMT_PEM) != GNUTLS_E_SUCCESS) {
      Report("cannot load " + tls_.cert_file + " / " + tls_.key_file);
      gnutls_certificate_free_credentials(t.cred);
      t.cred = nullptr;
      return false;
    }
  }
  if (gnutls_init(&t.session, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS) return false;
  const std::string& name = tls_.server_name;
  in6_addr ip{};
  // The server name extension carries DNS names, not addresses, so a literal address is left out
  // of it. Only the result of inet_pton matters here, and in6_addr has room for both families.
  bool is_address = ::inet_pton(AF_INET, name.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, name.c_str(), &ip) == 1;
  if (!is_address) gnutls_server_name_set(t.session, GNUTLS_NAME_DNS, name.data(), name.size());
  gnutls_set_default_priority(t.session);
  gnutls_credentials_set(t.session, GNUTLS_CRD_CERTIFICATE, t.cred);
  // The chain and the name are checked during the handshake.
  gnutls_session_set_verify_cert(t.session, name.c_str(), 0);
  gnutls_transport_set_int(t.session, fd_);
  gnutls_handshake_set_timeout(t.session, kConnectTimeoutMs);
  int r;
  // Repeated while the result is a non-fatal error; a fatal one or success ends the loop.
  do {
    r = gnutls_handshake(t.session);
  } while (r < 0 && gnutls_error_is_fatal(r) == 0);
  if (r < 0) {
    std::string why = gnutls_strerror(r);
    if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      // GnuTLS allocates the readable reasons for the refusal, so they are copied into why and
      // then released with gnutls_free.
      gnutls_datum_t text{};
      if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(t.session),
                                                       GNUTLS_CRT_X509, &text, 0) == 0) {
        why += std::string(": ") + reinterpret_cast<const char*>(text.data);
        gnutls_free(text.data);
      }
    }
    Report("TLS handshake failed: " + why);
    return false;
  }
  return true;
}

long SyslogSender::Write(const char* data, size_t len) {
  if (transport_ != Transport::kTls) {
    ssize_t n;
    do {
      n = ::send(fd_, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t n;
  do {
    n = gnutls_record_send(tls_state_->session, data, len);
  } while (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN);
  return n;
}

bool SyslogSender::Connect() {
  if (fd_ >= 0) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  const int type = transport_ == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &res) != 0) return false;
  // The first address that connects wins; with TCP or TLS an unresponsive one can cost the full
  // connect limit before the next is tried.
  for (addrinfo* ai = res; ai && fd_ < 0; ai = ai->ai_next) fd_ = ConnectWithin(ai, type);
  ::freeaddrinfo(res);
  if (fd_ < 0) return false;
  if (transport_ == Transport::kTls) {
    // The handshake reads too: bound it like the writes.
    timeval tv{kSendTimeoutSec, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!StartTls()) {
      // fd_ is already set at this point, so without closing it the next Connect would take this
      // connection for a ready one.
      Close();
      return false;
    }
  }
  Report("");
  return true;
}

bool SyslogSender::Send(std::string_view message) {
  if (!Connect()) return false;
  std::string frame;
  // The count is in bytes: "hello" goes out as "5 hello". A datagram needs no count, as its end
  // marks the end of the message.
  if (transport_ != Transport::kUdp) frame = std::to_string(message.size()) + " ";
  frame.append(message);
  size_t off = 0;
  while (off < frame.size()) {
    long n = Write(frame.data() + off, frame.size() - off);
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
      // At most 64 messages per call, so 150 go out as 64, 64 and 22 when the kernel takes each
      // batch whole.
      for (size_t i = *done; i < messages.size() && n < 64; ++i, ++n) {
        // iovec has no const pointer; sending only reads the bytes.
        iov[n] = {const_cast<char*>(messages[i].data()), messages[i].size()};
        hdrs[n].msg_hdr.msg_iov = &iov[n];
        hdrs[n].msg_hdr.msg_iovlen = 1;
      }
      // The kernel may take fewer than n; *done moves by what it took, and the next round starts
      // at the first message left.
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
    long n = Write(stream.data() + off, stream.size() - off);
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Turns bytes sent into whole messages. "hello" and "abc" give the stream "5 hello3 abc" with
  // ends 7 and 12; if 9 bytes left, one message counts as done and "abc" is sent again.
  size_t whole = 0;
  while (whole < ends.size() && ends[whole] <= off) ++whole;
  *done += whole;
  // The stream may have stopped inside a frame, and anything sent after it on this connection
  // would be read as the rest of that frame.
  if (!ok) Close();
  return ok;
}
