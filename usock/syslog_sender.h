// Sends RFC 5424 messages to one syslog receiver: UDP (one message per
// datagram, RFC 5426), TCP with octet-counting framing (RFC 6587), or the same
// framing over TLS (RFC 5425, GnuTLS) with the receiver's certificate checked
// against a CA file and its name. Used by one export thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct SyslogTls {
  std::string ca_file;                // trusted CAs (PEM)
  std::string server_name;            // name or address the certificate must carry
  std::string cert_file, key_file;    // our own certificate, when the receiver asks for one
};

class SyslogSender {
 public:
  enum class Transport { kUdp, kTcp, kTls };
  SyslogSender(std::string host, int port, Transport transport, SyslogTls tls = {});
  ~SyslogSender();
  SyslogSender(const SyslogSender&) = delete;
  SyslogSender& operator=(const SyslogSender&) = delete;

  // True when the message left; false when the receiver cannot be reached
  // (the connection is dropped and made again on the next call).
  bool Send(std::string_view message);
  // Sends messages[*done..] (TCP: in one stream write); *done counts the
  // messages that left whole. A message cut by a broken connection goes
  // again whole on the next connection.
  bool SendAll(const std::vector<std::string>& messages, size_t* done);
  bool Connected() const { return fd_ >= 0; }

 private:
  bool Connect();
  bool StartTls();
  // One write on the connection (plain or TLS): bytes written, or -1.
  long Write(const char* data, size_t len);
  void Close();
  void Report(const std::string& problem);
  std::string host_;
  int port_;
  Transport transport_;
  SyslogTls tls_;
  int fd_ = -1;
  struct TlsState;
  TlsState* tls_state_ = nullptr;
  std::string last_problem_;
};

// "udp" / "tcp" / "tls"; false for anything else.
bool ParseSyslogTransport(std::string_view text, SyslogSender::Transport* out);
