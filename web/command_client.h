// Requests to the daemon's command port and to the supervisor's port (the
// frames of terminal_frame.h), with their unframed replies.
#pragma once

#include <cstdint>
#include <string>

#include "terminal_frame.h"

namespace web {

struct CommandReply {
  bool answered = false;   // false: no connection or no reply in time
  std::string text;        // the reply as sent ("1", "0", or a text)
  std::string error;       // why there was no reply
  bool ok() const { return answered && text == "1"; }
};

class CommandClient {
 public:
  CommandClient(std::string host, int command_port, int supervisor_port, int timeout_ms = 60000)
      : host_(std::move(host)), command_port_(command_port), supervisor_port_(supervisor_port),
        timeout_ms_(timeout_ms) {}
  // One frame with data as its argument (at most 1024 bytes).
  CommandReply Command(uint32_t type, const std::string& data) const;
  CommandReply CommandInt(uint32_t type, int32_t value) const;
  CommandReply Supervisor(int32_t type) const;
  // The same endpoints with another reply time limit.
  CommandClient WithTimeout(int timeout_ms) const {
    return CommandClient(host_, command_port_, supervisor_port_, timeout_ms);
  }

 private:
  CommandReply Exchange(int port, const std::string& request, bool text_reply) const;
  std::string host_;
  int command_port_, supervisor_port_, timeout_ms_;
};

}  // namespace web
