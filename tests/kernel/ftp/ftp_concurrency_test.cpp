// Several queue threads run the FTP and SFT analysers at once. An FTP
// control connection and its data stay on one thread (the queue hash keeps
// them together), each thread with its own records; SFT flows of one session
// land on different threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../sft/sft_messages.h"
#include "analyser_fixture.h"
#include "ftp_check.h"
#include "sft_check.h"

using namespace analysertest;

namespace {

const uint32_t kC = Addr("192.168.0.10");
const uint32_t kS = Addr("192.168.1.20");
constexpr int kThreads = 4;
constexpr int kSessions = 300;

// Ftp and Sft pass a string's bytes to Check and return the verdict as a code. The reason slot is
// local to each call, so threads don't write to a common one.
class AnalyserConcurrency : public AnalyserTest {
 protected:
  int Ftp(uint32_t s, uint32_t d, uint16_t sp, uint16_t dp, const std::string& p) {
    int reason = 0;
    return VerdictCode(ftp.Check(reinterpret_cast<const unsigned char*>(p.data()),
                                 uint32_t(p.size()), nullptr, s, d, sp, dp, &reason));
  }
  int Sft(const std::string& p) {
    int reason = 0;
    return VerdictCode(
        sft.Check(reinterpret_cast<const unsigned char*>(p.data()), uint32_t(p.size()), kC, kS,
                  &reason));
  }

  // Fresh analysers, shared by every thread of the test.
  ::Ftp ftp;
  ::Sft sft;
};

TEST_F(AnalyserConcurrency, SessionsSpreadOverQueuesKeepTheTablesConsistent) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([this, t] {
      for (int k = 0; k < kSessions; ++k) {
        uint16_t ctl = uint16_t(20000 + t * kSessions + k);
        uint16_t data = uint16_t(40000 + t * kSessions + k);
        std::string pasv = "227 (192,168,1,20," + std::to_string(data / 256) + "," +
                           std::to_string(data % 256) + ")\r\n";
        Ftp(kC, kS, ctl, 21, "OPTS UTF8 ON\r\n");
        EXPECT_EQ(Ftp(kS, kC, 21, ctl, pasv), -1);
        EXPECT_EQ(Ftp(kC, kS, ctl, 21, "RETR f" + std::to_string(k) + ".txt\r\n"), 0);
        EXPECT_EQ(Ftp(kS, kC, data, 50000, "plain text"), 0);
        Ftp(kS, kC, 21, ctl, "226 done\r\n");
        EXPECT_FALSE(ftp.IsDataConnection(kC, kS, 50000, data));

        uint32_t mid = uint32_t(t * kSessions + k + 1);
        Sft(sftgen::ConnRequest(mid, {{"192.168.0.10", ctl}}));
        Sft(sftgen::Upload(mid, 1, "clip.mxf"));
        Sft(sftgen::Disconnect(mid));
      }
      // This thread's records: one per control connection, no transfer left;
      // SFT records are each queue thread's own too.
      EXPECT_EQ(ftp.DataCount(), 0);
      EXPECT_EQ(ftp.ConCount(), kSessions);
      EXPECT_EQ(sft.ConnCount(), 0);
      EXPECT_EQ(sft.FileCount(), 0);
    });
  }
  // Other queues carry data flows of the same ports and naming lookups:
  // another thread's announcements are not theirs.
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([this, t, &stop] {
      unsigned n = 0;
      while (!stop.load()) {
        uint16_t data = uint16_t(40000 + (n * 7 + unsigned(t)) % (kThreads * kSessions));
        Ftp(kS, kC, data, 50000, "racing data");
        EXPECT_FALSE(ftp.IsDataConnection(kC, kS, 50000, data));
        sft.IsSftConnection("192.168.0.10", "10.1.1.5", data, 5000);
        ++n;
      }
    });
  }
  // A configuration change while packets are judged.
  workers.emplace_back([&stop] {
    int head = 0;
    while (!stop.load()) Send(zeltest::FrameMonitorParam(Monitor(head ^= 1, 1)));
  });
  for (int t = 0; t < kThreads; ++t) workers[size_t(t)].join();
  stop = true;
  for (size_t t = kThreads; t < workers.size(); ++t) workers[t].join();

  EXPECT_EQ(ftp.TrackedTransfers(), 0);  // over all threads
  EXPECT_EQ(sft.TrackedTransfers(), 0);
}

// The same through the stream entry: each thread's connections keep their
// own states (lines cut across segments) and its records.
TEST_F(AnalyserConcurrency, StreamSessionsOnSeveralQueuesKeepTheirOwnRecords) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([this, t] {
      for (int k = 0; k < kSessions; ++k) {
        uint16_t ctl = uint16_t(20000 + t * kSessions + k);
        uint16_t data = uint16_t(40000 + t * kSessions + k);
        auto control = ftp.NewConnectionState();
        auto transfer = ftp.NewConnectionState();
        // Each text cut in two: the verdict of the segment ending it.
        // A file's data comes whole with its FIN: a head cut short is held back.
        auto send = [&](ConnectionState& c, int side, uint16_t sp, uint16_t dp, std::string p,
                        uint8_t flags = 0) {
          unsigned char tcp[20] = {};
          tcp[13] = flags;
          Flow f;
          f.tcp = reinterpret_cast<const struct tcphdr*>(tcp);
          f.saddr = side == 0 ? kC : kS;
          f.daddr = side == 0 ? kS : kC;
          f.sport = sp;
          f.dport = dp;
          f.conn = &c;
          f.side = side;
          Inspection r;
          size_t at = 0;
          do {  // an empty one (the opening) too
            size_t n = flags ? p.size() : std::min(p.size() - at, p.size() / 2 + 1);
            r = ftp.Inspect(reinterpret_cast<const unsigned char*>(p.data()) + at, uint32_t(n), f,
                            RuleStore{});
            at += n;
          } while (at < p.size());
          return VerdictCode(r.verdict);
        };
        std::string pasv = "227 (192,168,1,20," + std::to_string(data / 256) + "," +
                           std::to_string(data % 256) + ")\r\n";
        send(*control, 0, ctl, 21, "opts utf8 on\r\n");
        EXPECT_EQ(send(*control, 1, 21, ctl, pasv), -1);
        EXPECT_EQ(send(*control, 0, ctl, 21, "TYPE I\r\nretr f" + std::to_string(k) + ".txt\r\n"), 0);
        EXPECT_EQ(send(*transfer, 0, 50000, data, ""), 0);
        EXPECT_EQ(send(*transfer, 1, data, 50000, "plain text", 0x01), 0);
        send(*control, 1, 21, ctl, "226 done\r\n");
        EXPECT_EQ(control->BufferedBytes(), 0u);
      }
      EXPECT_EQ(ftp.DataCount(), 0);
      EXPECT_EQ(ftp.ConCount(), 0);  // each session lives in its connection's state
    });
  }
  workers.emplace_back([this, &stop] {
    unsigned n = 0;
    while (!stop.load())
      EXPECT_FALSE(ftp.IsDataConnection(kC, kS, 50000, uint16_t(40000 + n++ % 1200)));
  });
  for (int t = 0; t < kThreads; ++t) workers[size_t(t)].join();
  stop = true;
  workers.back().join();
  EXPECT_EQ(ftp.TrackedTransfers(), 0);
}

// The limit on tracked transfers holds over all threads: announcements on
// one thread fill it, another thread's next one is refused ("table full"),
// and the room comes back when the first thread's records go.
TEST_F(AnalyserConcurrency, TransferLimitCountsEveryThread) {
  std::atomic<int> stage{0};
  std::thread filler([this, &stage] {
    for (int k = 0; k < kFtpMaxDataRecords; ++k) {
      uint16_t ctl = uint16_t(10000 + k);  // never the data port
      EXPECT_EQ(Ftp(kS, kC, 21, ctl, "227 (192,168,1,20,19,137)\r\n"), -1);
    }
    EXPECT_EQ(ftp.DataCount(), kFtpMaxDataRecords);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    ftp.Reset();  // this thread's records go
    stage = 3;
    while (stage.load() != 4) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(ftp.TrackedTransfers(), kFtpMaxDataRecords);
  const std::string pasv = "227 (192,168,1,20,19,138)\r\n";
  EXPECT_EQ(Ftp(kS, kC, 21, 60000, pasv), 1);  // the reply is refused: no room
  EXPECT_EQ(ftp.DataCount(), 0);
  stage = 2;
  while (stage.load() != 3) std::this_thread::yield();
  EXPECT_EQ(Ftp(kS, kC, 21, 60001, pasv), -1);
  EXPECT_EQ(ftp.DataCount(), 1);
  stage = 4;
  filler.join();
  EXPECT_EQ(ftp.TrackedTransfers(), 1);
}

}  // namespace
