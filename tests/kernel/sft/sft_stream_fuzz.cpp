// Fuzz target: an SFT byte stream handed over one message a segment and cut
// at random places must give the same refusal, file log, records and count
// of malformed messages. Input: [seed: 4 bytes LE][largest segment / 8:
// 1 byte][the stream]. The stream is read up to the first header without the
// magic: past it the framing is lost and found again only where a segment
// begins, so segment starts rightly matter there.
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

// Where each message ends; the stream is cut short at a header without the magic.
std::vector<size_t> MessageEnds(std::string& stream) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (at + kSftHeaderSize <= stream.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data()) + at;
    if (std::memcmp(h, "SFT", 3) != 0) {
      stream.resize(at);
      break;
    }
    at += kSftHeaderSize + size_t(Le32(h + 12));
    if (at < stream.size()) ends.push_back(at);
  }
  return ends;
}

std::vector<Segment> Cut(const std::string& stream, int side, const std::vector<size_t>& cuts) {
  std::vector<Segment> segs;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : stream.size();
    segs.push_back({side, stream.substr(from, to - from)});
    from = to;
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
  auto lock = sft.TableLock();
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
  std::vector<size_t> ends = MessageEnds(stream);
  int side = data[4] & 1;

  std::vector<size_t> cuts;
  for (size_t at = 1 + rng() % largest; at < stream.size(); at += 1 + rng() % largest)
    cuts.push_back(at);
  Result whole = Read(*sft, Cut(stream, side, ends));
  Result cut = Read(*sft, Cut(stream, side, cuts));
  if (!(whole == cut)) std::abort();
  return 0;
}
