// The command port's framing: a byte stream cut into pieces of sizes the input
// chooses gives the same frames, in the same order, as the stream read whole;
// each frame then goes through the dispatcher as a foreign peer's request (type
// 16 is left to the request fuzzer, which keeps downloads off the network).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_access.h"
#include "frame_stream.h"
#include "usr_to_terminal.h"

namespace {

bool Init() {
  DbSettings db;
  db.socket = "/nonexistent/zel-fuzz.sock";
  SetDbSettings(db);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Init();
  (void)ready;
  if (size < 2) return 0;
  // The first bytes give the piece sizes in turn; the rest is the stream.
  size_t cuts = std::min<size_t>(data[0] % 16 + 1, size - 1);
  const uint8_t* sizes = data + 1;
  const char* stream = reinterpret_cast<const char*>(data + 1 + cuts);
  size_t len = size - 1 - cuts;

  zel::FrameStream frames(kTerminalFrameSize);
  std::vector<std::string> got;
  size_t at = 0;
  for (size_t k = 0; at < len; ++k) {
    size_t piece = std::min<size_t>(len - at, 1 + sizes[k % cuts] * 9u);
    frames.Append(stream + at, piece);
    at += piece;
    while (const char* f = frames.Next()) got.emplace_back(f, kTerminalFrameSize);
    if (frames.Pending() >= kTerminalFrameSize) std::abort();
  }
  if (got.size() != len / kTerminalFrameSize || frames.Pending() != len % kTerminalFrameSize) std::abort();
  for (size_t i = 0; i < got.size(); ++i)
    if (std::memcmp(got[i].data(), stream + i * kTerminalFrameSize, kTerminalFrameSize) != 0) std::abort();

  uint32_t foreign;
  inet_pton(AF_INET, "203.0.113.1", &foreign);
  for (const std::string& f : got) {
    TerminalFrame req;
    std::memcpy(&req, f.data(), sizeof req);
    if (req.type == CMD_FILE_TRANS) continue;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    ProcessOneSocketMsg(f.data(), static_cast<int>(f.size()), sv[0], foreign);
    close(sv[0]);
    close(sv[1]);
  }
  return 0;
}
