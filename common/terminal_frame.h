// The requests of the command port (the daemon's, [network] command_port) and
// of the supervisor's port ([network] supervisor_port), as every side sends
// and reads them: the daemon, the supervisor, the console, zelctl and the
// transfer client. Integers are little-endian whatever the host is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The ports' defaults; the settings may move them.
inline constexpr int kCommandPortDefault = 6060;
inline constexpr int kSupervisorPortDefault = 6061;

inline constexpr int kTerminalFrameSize = 1036;
inline constexpr int kTerminalDataSize = 1024;

#pragma pack(push, 1)
// One request on the command port, in host order once decoded.
struct TerminalFrame {
  uint32_t type;
  uint8_t sender_ip[4];  // the client's IPv4 address, network order; the server ignores it
  int32_t len;           // meaningful bytes of data
  char data[kTerminalDataSize];
};
#pragma pack(pop)
static_assert(sizeof(TerminalFrame) == kTerminalFrameSize);
static_assert(offsetof(TerminalFrame, type) == 0);
static_assert(offsetof(TerminalFrame, sender_ip) == 4);
static_assert(offsetof(TerminalFrame, len) == 8);
static_assert(offsetof(TerminalFrame, data) == 12);

// Request types of the command port.
enum TerminalCmdType : uint32_t {
  CMD_TERMINAL_CON = 1,
  CMD_PAUSE = 3,
  CMD_RESET_RULES = 4,
  CMD_REFRESH_RULES = 5,
  CMD_SET_TIME = 6,
  CMD_MODIFY_NET = 7,
  CMD_RESET_FACTORY = 12,
  CMD_IMPORT_CFG = 13,
  CMD_NTP_TIME = 15,
  CMD_FILE_TRANS = 16,
  CMD_ROUTE_ADD = 17,
  CMD_ROUTE_DEL = 18,
  CMD_ROUTE_LIST = 19,
  CMD_REPAIR_DB = 20,
};

// The supervisor's port reads a request type of four bytes and nothing more.
inline constexpr int kSupervisorRequestSize = 4;
inline constexpr uint32_t kSupervisorTest = 9;
inline constexpr uint32_t kSupervisorRestart = 10;

namespace terminal_frame_detail {

inline void PutLe32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline uint32_t GetLe32(const char* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

}  // namespace terminal_frame_detail

// The kTerminalFrameSize bytes of a frame.
inline std::string EncodeTerminalFrame(const TerminalFrame& f) {
  std::string out(kTerminalFrameSize, '\0');
  terminal_frame_detail::PutLe32(out.data(), f.type);
  std::memcpy(out.data() + 4, f.sender_ip, sizeof f.sender_ip);
  terminal_frame_detail::PutLe32(out.data() + 8, static_cast<uint32_t>(f.len));
  std::memcpy(out.data() + 12, f.data, sizeof f.data);
  return out;
}

// A frame of the given type whose data and len are data, cut to kTerminalDataSize.
inline TerminalFrame MakeTerminalFrame(uint32_t type, std::string_view data) {
  TerminalFrame f{};
  size_t n = data.size() < sizeof f.data ? data.size() : sizeof f.data;
  f.type = type;
  f.len = static_cast<int32_t>(n);
  if (n > 0) std::memcpy(f.data, data.data(), n);  // an empty view may hold no pointer
  return f;
}

inline std::string EncodeTerminalFrame(uint32_t type, std::string_view data) {
  return EncodeTerminalFrame(MakeTerminalFrame(type, data));
}

// The frame in kTerminalFrameSize bytes (the caller has that many).
inline TerminalFrame DecodeTerminalFrame(const char* bytes) {
  TerminalFrame f;
  f.type = terminal_frame_detail::GetLe32(bytes);
  std::memcpy(f.sender_ip, bytes + 4, sizeof f.sender_ip);
  f.len = static_cast<int32_t>(terminal_frame_detail::GetLe32(bytes + 8));
  std::memcpy(f.data, bytes + 12, sizeof f.data);
  return f;
}

// The data of a command whose argument is one signed 32-bit value (pause), and
// that value read back from a frame.
inline std::string EncodeTerminalInt(int32_t v) {
  std::string out(4, '\0');
  terminal_frame_detail::PutLe32(out.data(), static_cast<uint32_t>(v));
  return out;
}
inline int32_t DecodeTerminalInt(const TerminalFrame& f) {
  return static_cast<int32_t>(terminal_frame_detail::GetLe32(f.data));
}

inline std::string EncodeSupervisorRequest(uint32_t type) {
  std::string out(kSupervisorRequestSize, '\0');
  terminal_frame_detail::PutLe32(out.data(), type);
  return out;
}

// The type in kSupervisorRequestSize bytes.
inline uint32_t DecodeSupervisorRequest(const char* bytes) { return terminal_frame_detail::GetLe32(bytes); }
