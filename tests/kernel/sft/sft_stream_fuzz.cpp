// Fuzz target: SFT messages handed over one a segment, and the same
// messages with each run of one direction's messages joined and cut at
// random places, must give the same refusal, file log, records and count of
// malformed messages. Input: [seed: 4 bytes LE][largest segment / 8: 1 byte]
// [the messages back to back]. They are read up to the first header without
// the magic: past it the framing is lost and found again only where a
// segment begins, so segment starts rightly matter there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_to_usr.h"
#include "send_config.h"
#include "sft_check.h"
#include "sft_stream_run.h"
#include "system_k.h"

namespace {

using sftrun::Segment;

constexpr uint32_t kRequester = 0x0a00a8c0;  // 192.168.0.10
constexpr uint32_t kPeer = 0x0501010a;       // 10.1.1.5

void Configure() {
  ResetAllRulesParam();
  LogParam logs{1, 1, 1, 1, 30};
  zeltest::SendConfig(MSG_LOG_PARAM, &logs, sizeof logs);
  OtherMonitorParam p{};
  p.ftpcheckfiletype = p.ftpcheckfilehead = p.ftpcheckfileillegalchar = 1;
  zeltest::SendConfig(MSG_OTHER_MONITOR, &p, sizeof p);
  FileRulesInfo r{};
  r.rulestype = RULES_SFT_FILE;
  r.control_way = 1;
  r.control_dir = DIR_BOTH;
  std::strcpy(r.filetypes, "exe;");
  zeltest::SendConfig(MSG_FILE_RULE, &r, sizeof r);
}

uint32_t Le32(const unsigned char* b) {
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// The messages of the stream, each given to a side (a few turns between
// the two); the stream is cut short at a header without the magic.
struct Message {
  int side;
  std::string bytes;
};

std::vector<Message> Messages(const std::string& stream, std::mt19937& rng) {
  std::vector<Message> msgs;
  int side = 0;
  size_t at = 0;
  while (at < stream.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data()) + at;
    size_t left = stream.size() - at;
    if (left >= kSftHeaderSize && std::memcmp(h, "SFT", 3) != 0) break;
    size_t len = left >= kSftHeaderSize ? kSftHeaderSize + size_t(Le32(h + 12)) : left;
    if (rng() % 4 == 0) side ^= 1;
    msgs.push_back({side, stream.substr(at, std::min(len, left))});
    at += std::min(len, left);
  }
  return msgs;
}

// One message a segment.
std::vector<Segment> Whole(const std::vector<Message>& msgs) {
  std::vector<Segment> segs;
  for (const Message& m : msgs) segs.push_back({m.side, m.bytes});
  return segs;
}

// Each run of one side's messages joined and cut at random, in message order.
std::vector<Segment> Recut(const std::vector<Message>& msgs, std::mt19937& rng, uint32_t largest) {
  std::vector<Segment> segs;
  for (size_t i = 0; i < msgs.size();) {
    std::string run;
    int side = msgs[i].side;
    for (; i < msgs.size() && msgs[i].side == side; ++i) run += msgs[i].bytes;
    for (size_t at = 0; at < run.size();) {
      size_t n = std::min<size_t>(1 + rng() % largest, run.size() - at);
      segs.push_back({side, run.substr(at, n)});
      at += n;
    }
  }
  return segs;
}

struct Result {
  sftrun::Outcome outcome;
  uint64_t malformed;
  int conns, files;
  bool operator==(const Result&) const = default;
};

Result Read(Sft& sft, const std::vector<Segment>& segs) {
  uint64_t before = sft.MalformedCount();
  Result r;
  r.outcome = sftrun::Run(sft, segs, kRequester, kPeer);
  r.malformed = sft.MalformedCount() - before;
  r.conns = sft.ConnCount();
  r.files = sft.FileCount();
  return r;
}

Sft* sft = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Configure();
  SetEngineWallClock(1767225600);
  sft = new Sft;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  std::mt19937 rng(Le32(data));
  uint32_t largest = 1 + uint32_t(data[4]) * 8;
  std::string stream(reinterpret_cast<const char*>(data) + 5, size - 5);
  std::vector<Message> msgs = Messages(stream, rng);
  Result whole = Read(*sft, Whole(msgs));
  Result cut = Read(*sft, Recut(msgs, rng, largest));
  if (!(whole == cut)) std::abort();
  return 0;
}
