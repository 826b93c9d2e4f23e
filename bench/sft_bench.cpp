// One SFT upload (request, 64 KiB chunks, end) cut into 1448-byte segments,
// read by the analyser: `range(0)` 0 reads each segment as if it began a
// message (the analyser without a connection state), 1 through the
// connection's framing. Compare the bytes-per-second figures of the two.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/kernel/sft/sft_messages.h"
#include "kernel_to_usr.h"
#include "rule_store.h"
#include "sft_check.h"
#include "system_k.h"
#include "zel_test_frames.h"

namespace {

constexpr size_t kSegment = 1448;

std::vector<std::string> Segments() {
  using namespace sftgen;
  std::string head("\x06\x0e\x2b\x34\x02\x05\x01\x01", 8);
  std::string stream = Upload(1, 1, "clip.mxf");
  constexpr size_t kChunk = 64 * 1024;
  for (size_t off = 0; off < 4 * 1024 * 1024; off += kChunk)
    stream += Chunk(1, 1, off, (off == 0 ? head : "") + std::string(kChunk - (off == 0 ? 8 : 0), 'd'));
  stream += UploadDone(1, 1);
  std::vector<std::string> segs;
  for (size_t at = 0; at < stream.size(); at += kSegment) segs.push_back(stream.substr(at, kSegment));
  return segs;
}

void Send(const ChannelFrame& f) {
  kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof f);
}

void BM_SftUpload(benchmark::State& state) {
  ResetAllRulesParam();
  SetEngineWallClock(1767225600);
  SetFrameSink([](const ChannelFrame&) {});
  Send(zeltest::FrameLogParam(zeltest::LogsOn()));
  OtherMonitorParam m{};
  m.ftpcheckfiletype = m.ftpcheckfilehead = 1;
  Send(zeltest::FrameMonitorParam(m));
  const bool framed = state.range(0) != 0;
  const std::vector<std::string> segs = Segments();
  Sft sft;
  RuleStoreReader rules;
  size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<ConnectionState> conn = framed ? sft.NewConnectionState() : nullptr;
    Flow f;
    f.conn = conn.get();
    f.saddr = 0x0901010a;
    f.daddr = 0x0501010a;
    for (const std::string& s : segs) {
      Inspection r = sft.Inspect(reinterpret_cast<const unsigned char*>(s.data()),
                                 uint32_t(s.size()), f, *rules);
      benchmark::DoNotOptimize(r);
      bytes += s.size();
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
  SetFrameSink({});
}
BENCHMARK(BM_SftUpload)->Arg(0)->Arg(1);

}  // namespace
