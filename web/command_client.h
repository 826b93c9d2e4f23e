// Requests to the daemon's command port (1036-byte frames) and to the
// supervisor's port (4-byte type), with their unframed replies.
#pragma once

#include <cstdint>
#include <string>

namespace web {

enum CommandType : uint32_t {
  CMD_HEARTBEAT = 1,
  CMD_PAUSE = 3,
  CMD_REFRESH = 5,
  CMD_SET_TIME = 6,
  CMD_MODIFY_NET = 7,
  CMD_FACTORY_RESET = 12,
  CMD_NTP_SYNC = 15,
  CMD_VERIFY = 16,
  CMD_ROUTE_ADD = 17,
  CMD_ROUTE_DEL = 18,
  CMD_ROUTE_LIST = 19,
};
inline constexpr int32_t kSupervisorRestart = 10;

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

 private:
  CommandReply Exchange(int port, const std::string& request, bool text_reply) const;
  std::string host_;
  int command_port_, supervisor_port_, timeout_ms_;
};

}  // namespace web
