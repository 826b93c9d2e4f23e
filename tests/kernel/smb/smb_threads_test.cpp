// Several queue threads judging SMB1 and SMB2 segments at once, while the
// daemon keeps pushing monitor settings: every thread gets the verdicts of
// its own transfers, in tables of its own (a session's connections stay on
// one thread), and each thread's tables end empty.
#include <atomic>
#include <thread>

#include "smb_fixture.h"

namespace smbtest {
namespace {

using SmbThreadsTest = SmbTest;

constexpr int kThreads = 4;
constexpr int kRounds = 200;

// One SMB1 and one SMB2 transfer per round: a clean clip, then an executable
// under a clip's name that is refused and closed.
int RunTransfers(int n) {
  int wrong = 0;
  auto expect = [&](Decision got, Decision want) { wrong += !(got == want); };
  Ids1 a;
  a.tid = static_cast<uint16_t>(100 + n);
  Ids2 b;
  b.tree = static_cast<uint32_t>(100 + n);
  for (int r = 0; r < kRounds; ++r) {
    uint16_t fid = static_cast<uint16_t>(1 + n * 1000 + r);
    ++a.mid;
    expect(SmbTest::Judge(Create1(a, r % 2 ? "tool.mxf" : "clip.mxf"), kClient, kServer), kNone);
    SmbTest::Judge(Create1Response(a, fid), kServer, kClient);
    expect(SmbTest::Judge(Write1(a, fid, 0, r % 2 ? kExeHead : kMxfHead), kClient, kServer),
           r % 2 ? Decision{1, PKT_FILE_HEAD} : kPassed);
    SmbTest::Judge(Close1(a, fid), kClient, kServer);

    std::string file_id = FileId(static_cast<uint8_t>(r));
    file_id[4] = static_cast<char>(n);
    ++b.mid;
    expect(SmbTest::Judge(Create2(b, "clip.mxf"), kClient, kServer), kNone);
    SmbTest::Judge(Create2Response(b, file_id), kServer, kClient);
    ++b.mid;
    expect(SmbTest::Judge(Write2(b, file_id, 0, r % 2 ? kExeHead : kMxfHead), kClient, kServer),
           r % 2 ? Decision{1, PKT_FILE_HEAD} : kPassed);
    ++b.mid;
    SmbTest::Judge(Close2(b, file_id), kClient, kServer);
  }
  wrong += SmbTest::Records1() != 0;
  wrong += SmbTest::Records2() != 0;
  return wrong;
}

TEST_F(SmbThreadsTest, QueueThreadsKeepTablesOfTheirOwn) {
  std::atomic<bool> done{false};
  std::thread daemon([&] {
    for (int i = 0; !done.load(); ++i) {
      Send(zeltest::FrameMonitorParam(Monitor(1, 1, i % 2)));
      std::this_thread::yield();
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> queues;
  for (int n = 0; n < kThreads; ++n)
    queues.emplace_back([&, n] { wrong += RunTransfers(n); });
  for (auto& q : queues) q.join();
  done = true;
  daemon.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Smb::TrackedTransfers(1), 0);
  EXPECT_EQ(Smb::TrackedTransfers(2), 0);
}

}  // namespace
}  // namespace smbtest
