// Sends RFC 5424 messages to one syslog receiver: UDP (one message per
// datagram, RFC 5426) or TCP with octet-counting framing (RFC 6587). Used by
// one export thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class SyslogSender {
 public:
  enum class Transport { kUdp, kTcp };
  SyslogSender(std::string host, int port, Transport transport);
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
  void Close();
  std::string host_;
  int port_;
  Transport transport_;
  int fd_ = -1;
};

// "udp" / "tcp"; false for anything else.
bool ParseSyslogTransport(std::string_view text, SyslogSender::Transport* out);
