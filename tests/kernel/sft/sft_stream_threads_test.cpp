// Queue threads share one SFT analyser, each with its own records and its
// own connections' streams: cut messages are judged alike on every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analyser_fixture.h"
#include "rule_store.h"
#include "sft_check.h"
#include "sft_messages.h"

using namespace analysertest;
using namespace sftgen;

namespace {

const uint32_t kA = Addr("10.1.1.9");
const uint32_t kB = Addr("10.1.1.5");

class SftStreamThreads : public AnalyserTest {
 protected:
  // Streams `stream` in random segments on a new connection; the reason of
  // its refusal, or 0.
  int32_t Stream(const std::string& stream, std::mt19937& rng) {
    auto state = sft.NewConnectionState();
    RuleStoreReader rules;
    Flow f;
    f.conn = state.get();
    f.saddr = kA;
    f.daddr = kB;
    for (size_t at = 0; at < stream.size();) {
      size_t n = std::min<size_t>(1 + rng() % 90, stream.size() - at);
      Inspection r = sft.Inspect(reinterpret_cast<const unsigned char*>(stream.data()) + at,
                                 uint32_t(n), f, *rules);
      if (r.verdict == ::Verdict::Block) return r.reason;
      at += n;
    }
    return 0;
  }
  ::Sft sft;
};

TEST_F(SftStreamThreads, ConnectionsOnSeveralThreadsAreJudgedAlike) {
  const std::string mz = std::string("MZ\x90\x00\x03\x00\x00\x00", 8) + std::string(400, 'm');
  const std::string mxf = std::string("\x06\x0e\x2b\x34\x02\x05\x01\x01", 8) + std::string(400, 'x');
  Send(zeltest::FrameFileRule(FileRule(RULES_SFT_FILE, 1, "exe")));
  constexpr int kThreads = 4, kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        uint32_t mid = uint32_t(t * kRounds + i + 1);
        std::string session = ConnRequest(mid, {{"10.1.1.9", uint16_t(6000 + t)}}) +
                              Upload(mid, 1, "a.mxf") + Chunk(mid, 1, 0, mxf) + UploadDone(mid, 1) +
                              Upload(mid, 2, "b.mxf") + Chunk(mid, 2, 0, mz);
        if (Stream(session, rng) != PKT_FILE_HEAD) ++wrong;
        if (Stream(Upload(mid, 3, "c.exe") + Disconnect(mid), rng) != PKT_FILE_TYPE) ++wrong;
      }
      // Each session's refusal ended its stream before its disconnection: the
      // thread holds its own sessions' records, and only those.
      if (sft.ConnCount() != kRounds || sft.FileCount() != kRounds) ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(sft.TrackedTransfers(), 0);  // a thread's records went with it
}

}  // namespace
