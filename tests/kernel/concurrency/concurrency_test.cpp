// Queue threads and the channel at the same time: the live socket, and
// configuration replaced while packets are judged.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "file_hash.h"
#include "frame_backlog.h"
#include "hash_list.h"
#include "kernel_to_usr.h"
#include "transfer_judge.h"
#include "rules_check.h"
#include "system_k.h"
#include "zel_test_frames.h"

using namespace zeltest;
using namespace std::chrono_literals;

namespace {

// Puts the engine's event channel and packet judging under several threads at once. One test runs
// the live datagram socket, with daemons sending configuration in and reading event frames out.
// The other two close that socket, feed frames straight to kernel_receive and catch the output in
// a frame sink. The rule store, the event logs and the sink are shared by the whole process, so
// each test resets rules and logs before it starts and puts the rules back at its end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/zel_chan_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A daemon end of the channel: its own bound address.
class Daemon {
 public:
  // The socket is bound because a datagram reply needs an address to go to. The path, with its
  // closing NUL, must fit in sun_path.
  explicit Daemon(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~Daemon() { close(fd_); }
  // A failed ASSERT here leaves only Send, not the calling test, which then goes on to its own
  // checks.
  void Send(const std::string& engine, const ChannelFrame& f, size_t len = sizeof(ChannelFrame)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, engine.c_str());
    ASSERT_EQ(sendto(fd_, &f, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<ssize_t>(len));
  }
  // Next frame within the timeout; false when none came.
  bool Receive(ChannelFrame* f, ssize_t* len, int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on timeout and -1 on error; both count as no frame, and then *len keeps its old
    // value.
    if (poll(&p, 1, timeout_ms) != 1) return false;
    *len = recv(fd_, f, sizeof(*f), 0);
    return *len > 0;
  }

 private:
  int fd_ = -1;
};

// A daemon is not told when its frame has been applied, so the tests poll for the effect: 400
// tries 5 ms apart, about two seconds before giving up.
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void TenFlows(uint16_t first = 1) {
  for (uint16_t p = first; p < first + 10; ++p)
    WriteDataPacketLog("10.0.0.1", "10.0.0.2", "UDP", p, 53, 60, 0, 0);
}

ChannelFrame EventsStored(uint32_t seq) {
  ChannelFrame f{};
  f.header.nlmsg_len = kFrameSize;
  f.payload.type = MSG_EVENTS_STORED;
  f.payload.count = 1;
  std::memcpy(f.payload.body, &seq, sizeof(seq));
  return f;
}

uint16_t FirstSourcePort(const ChannelFrame& f) {
  MonitorCase c;
  std::memcpy(&c, f.payload.body, sizeof(c));
  return c.srcport;
}

}  // namespace

TEST(Channel, LastSenderGetsTheEventStream) {
  TempDir dir;
  const std::string engine = dir.path + "/engine.sock";
  ResetAllRulesParam();
  ResetEventLogs();
  ASSERT_EQ(create_netlink(engine.c_str()), 1);
  // The mask removes the set-id and sticky bits, so the comparison is with exactly 0600: owner
  // read and write.
  EXPECT_EQ(std::filesystem::status(engine).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Daemon a(dir.path + "/a"), b(dir.path + "/b");

  a.Send(engine, FrameLogParam(LogsOn()));
  // The flows have to wait for this: packets logged before the setting is applied would not count
  // towards the batch of ten.
  ASSERT_TRUE(WaitFor([] { return RuleStoreReader()->g_LogParam.ifsave_log == 1; }));
  TenFlows();
  ChannelFrame f;
  ssize_t len = 0;
  ASSERT_TRUE(a.Receive(&f, &len));
  EXPECT_EQ(len, 2064);
  EXPECT_EQ(f.header.nlmsg_len, 2064u);
  EXPECT_EQ(f.header.nlmsg_pid, 0u);
  EXPECT_EQ(f.payload.type, MSG_MONITOR_CASES);
  EXPECT_EQ(f.payload.count, 10);

  // A restarted daemon: even a frame too short to apply makes it the peer.
  ChannelFrame short_frame = FramePause(1);
  // Only the header claims 1007 bytes; Send still puts a full-size datagram on the socket. The pid
  // below is what shows that the engine has seen it.
  short_frame.header.nlmsg_len = 1007;
  short_frame.header.nlmsg_pid = 5252;
  b.Send(engine, short_frame);
  ASSERT_TRUE(WaitFor([] { return ChannelPeerPid() == 5252; }));
  // Read after the new pid is visible, so a zero means the pause was left out and not merely late.
  EXPECT_EQ(RuleStoreReader()->g_bPauseMonitor, 0);
  TenFlows();
  ASSERT_TRUE(b.Receive(&f, &len));
  EXPECT_EQ(f.payload.type, MSG_MONITOR_CASES);
  // Silence is the expected result and the whole timeout is spent on it, hence 100 ms instead of
  // the default two seconds.
  EXPECT_FALSE(a.Receive(&f, &len, 100));

  EXPECT_EQ(close_netlink(), 1);
  EXPECT_FALSE(std::filesystem::exists(engine));
  ResetAllRulesParam();
}

ChannelFrame Numbered(uint32_t n) {
  ChannelFrame f{};
  f.header.nlmsg_seq = n;
  return f;
}

// Unsent frames stay in order across the ring's end and a smaller limit.
TEST(FrameBacklog, KeepsTheOldestInOrder) {
  FrameBacklog b(3);
  auto take = [&b] {
    uint32_t n = b.Next().header.nlmsg_seq;
    b.MarkSent(0, false);
    return n;
  };
  for (uint32_t n = 1; n <= 4; ++n) b.Push(Numbered(n));
  EXPECT_EQ(b.dropped(), 1u);
  EXPECT_EQ(take(), 1u);
  EXPECT_TRUE(b.Push(Numbered(5)));  // wraps
  EXPECT_EQ(take(), 2u);
  EXPECT_EQ(take(), 3u);
  EXPECT_EQ(take(), 5u);
  EXPECT_FALSE(b.HasWork());
  for (uint32_t n = 6; n <= 8; ++n) b.Push(Numbered(n));
  b.SetCapacity(2);
  EXPECT_EQ(b.dropped(), 2u);
  EXPECT_EQ(take(), 6u);
  EXPECT_EQ(take(), 7u);
  EXPECT_EQ(b.delivered(), 6u);
}

// Sent frames wait for their own confirmation, in any order; the
// unconfirmed go again, oldest first and ahead of unsent ones, when their
// daemon went or they waited too long; they give way to unsent frames when
// the ring is full.
TEST(FrameBacklog, SentFramesWaitForTheirConfirmation) {
  FrameBacklog b(4);
  for (uint32_t n : {0xfffffffeu, 0xffffffffu, 1u}) b.PushSent(Numbered(n), 100);
  b.Confirm(0xffffffffu);  // not the oldest: all three stay
  EXPECT_EQ(b.unconfirmed(), 3u);
  b.Confirm(0xfffffffeu);  // across the wrap, the two oldest go
  EXPECT_EQ(b.unconfirmed(), 1u);
  b.PushSent(Numbered(2), 100);
  b.Push(Numbered(3));
  b.ResendUnconfirmed();
  std::vector<uint32_t> order;
  while (b.HasWork()) {
    order.push_back(b.Next().header.nlmsg_seq);
    b.MarkSent(200, true);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
  b.Confirm(2);
  b.ResendOverdue(2199, 2000);
  EXPECT_FALSE(b.HasWork());
  b.ResendOverdue(2200, 2000);  // 1 and 3 waited long enough; 2 is stored
  order.clear();
  while (b.HasWork()) {
    order.push_back(b.Next().header.nlmsg_seq);
    b.MarkSent(2200, true);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3}));
  for (uint32_t n = 4; n <= 7; ++n) EXPECT_TRUE(b.Push(Numbered(n)));  // forgets 1..3
  EXPECT_EQ(b.unconfirmed(), 0u);
  EXPECT_FALSE(b.Push(Numbered(8)));
  EXPECT_EQ(b.dropped(), 1u);
}

// A daemon that went away loses no log entries: they wait, in order, for the
// one that binds its address again; beyond the limit the newest are dropped,
// counted, and the outage ends with one debug line.
TEST(Channel, EventsWaitForTheDaemonThatComesBack) {
  TempDir dir;
  const std::string engine = dir.path + "/engine.sock";
  const std::string daemon = dir.path + "/daemon.sock";
  ResetAllRulesParam();
  ResetEventLogs();
  SetHeldFrameLimit(3);
  const HeldFrameCounts before = HeldFrames();
  ASSERT_EQ(create_netlink(engine.c_str()), 1);
  ChannelFrame f;
  ssize_t len = 0;
  {
    Daemon a(daemon);
    a.Send(engine, FrameLogParam(LogsOn()));
    ASSERT_TRUE(WaitFor([] { return RuleStoreReader()->g_LogParam.ifsave_log == 1; }));
    TenFlows(1);
    ASSERT_TRUE(a.Receive(&f, &len));
  }
  std::filesystem::remove(daemon);
  for (uint16_t first = 11; first <= 51; first += 10) TenFlows(first);
  EXPECT_EQ(HeldFrames().held, 3u);
  EXPECT_EQ(HeldFrames().dropped - before.dropped, 2u);

  Daemon b(daemon);  // the same address, as a restarted daemon binds it anew
  for (uint16_t first : {11, 21, 31}) {
    ASSERT_TRUE(b.Receive(&f, &len));
    EXPECT_EQ(f.payload.type, MSG_MONITOR_CASES);
    EXPECT_EQ(FirstSourcePort(f), first);
  }
  ASSERT_TRUE(b.Receive(&f, &len));
  EXPECT_EQ(f.payload.type, MSG_DEBUG_TEXT);
  EXPECT_NE(std::strstr(reinterpret_cast<const char*>(f.payload.body), "2 dropped"), nullptr);
  TenFlows(61);  // and entries go straight through again
  ASSERT_TRUE(b.Receive(&f, &len));
  EXPECT_EQ(FirstSourcePort(f), 61);
  EXPECT_EQ(HeldFrames().held, 0u);
  EXPECT_EQ(HeldFrames().delivered - before.delivered, 3u);

  // A daemon that confirms what it stored: what it took and did not confirm
  // before it died goes again to the next.
  b.Send(engine, EventsStored(f.header.nlmsg_seq));
  ASSERT_TRUE(WaitFor([] { return HeldFrames().confirming; }));
  TenFlows(71);
  TenFlows(81);
  ASSERT_TRUE(b.Receive(&f, &len));
  b.Send(engine, EventsStored(f.header.nlmsg_seq));  // 71 stored; 81 taken, not stored
  ASSERT_TRUE(WaitFor([] { return HeldFrames().unconfirmed == 1; }));
  ASSERT_TRUE(b.Receive(&f, &len));
  EXPECT_EQ(FirstSourcePort(f), 81);
  ChannelFrame restart = FramePause(0);
  restart.header.nlmsg_pid = 7373;
  Daemon c(dir.path + "/c");  // the next daemon speaks
  c.Send(engine, restart);
  ASSERT_TRUE(WaitFor([] { return ChannelPeerPid() == 7373; }));
  TenFlows(91);
  for (uint16_t first : {81, 91}) {
    ASSERT_TRUE(c.Receive(&f, &len));
    EXPECT_EQ(FirstSourcePort(f), first);
  }

  SetHeldFrameLimit(kDefaultHeldFrames);
  EXPECT_EQ(close_netlink(), 1);
  ResetAllRulesParam();
}

TEST(Channel, RefreshWhilePacketsFlow) {
  ResetAllRulesParam();
  ResetEventLogs();
  close_netlink();
  std::atomic<long> frames_out{0};
  SetFrameSink([&](const ChannelFrame&) { frames_out.fetch_add(1, std::memory_order_relaxed); });
  // The cast gives the temporary frame an address; it lives until the end of the full statement,
  // so it is still valid during the call.
  kernel_receive(reinterpret_cast<const unsigned char*>(&static_cast<const ChannelFrame&>(
                     FrameLogParam(LogsOn()))),
                 sizeof(ChannelFrame));

  const std::string pkt = UdpPacket("10.0.0.1", "10.0.1.1", 1000, 2000);
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, judged{0}, paused_drops{0};
  std::vector<std::thread> queues;
  for (int q = 0; q < 4; ++q) {
    queues.emplace_back([&, q] {
      ZelPacket skb;
      skb.network = reinterpret_cast<const unsigned char*>(pkt.data());
      skb.length = static_cast<uint32_t>(pkt.size());
      skb.buffer_size = static_cast<int32_t>(pkt.size());
      // The addresses of pkt in network order as a little-endian machine reads them: 0x0100000a is
      // the bytes 0a 00 00 01, or 10.0.0.1.
      const uint32_t a = 0x0100000a, b = 0x0101000a;
      const unsigned char name[] = "clip.mxf";
      while (!stop.load(std::memory_order_relaxed)) {
        {
          // Every record a reader sees is whole: its id names its generation.
          RuleStoreReader r;
          // The writer below puts the same "g<gen>" text in both fields, so a difference means
          // that a record was seen half written or mixed from two generations.
          for (int i = 0; i < r->g_nFirewallRulesCnt; ++i)
            if (std::strcmp(r->g_FirewallRulesInfos[i].rulesid,
                            r->g_FirewallRulesInfos[i].timesegs + 20) != 0)
              torn.fetch_add(1);
          // The flag and the verdict can be compared only because r stays alive across both. With
          // separate snapshots, a release of the pause in between could make a rightful drop look
          // like an error.
          bool paused = r->g_bPauseMonitor != 0;
          int verdict = RulesMatch(&skb, 0);  // nested reader: same snapshot
          if (paused && verdict != kVerdictAccept) paused_drops.fetch_add(1);
        }
        judged.fetch_add(1, std::memory_order_relaxed);
        WriteFileTransLog(&a, &b, name, 8, 3, q & 1, 0, 1, 0);
      }
    });
  }
  auto apply = [](const ChannelFrame& f) {
    kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof(f));
  };
  // At least 40 refreshes, and on until the queues have judged a fair number
  // of packets meanwhile (bounded by a deadline).
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int gen = 0; (gen < 40 || judged.load() < 20000) && std::chrono::steady_clock::now() < deadline;
       ++gen) {
    // The refresh runs between a pause and its release, so queues meet the cleared and half-filled
    // rule sets while the flag tells them to accept.
    apply(FramePause(1));
    apply(FrameReset());
    apply(FrameLogParam(LogsOn()));
    apply(FrameTerminals({MakeTerminal("10.0.0.9", "00-11-22-33-44-55", 1)}));
    for (int i = 0; i < 20; ++i) {
      // Odd and even generations get a different first argument, so the rules really change from
      // one refresh to the next.
      FirewallRulesInfo r = MakeFirewallRule(gen % 2, "UDP");
      std::snprintf(r.rulesid, sizeof(r.rulesid), "g%d", gen);
      std::snprintf(r.timesegs + 20, sizeof(r.timesegs) - 20, "g%d", gen);
      apply(FrameFirewallRule(r));
    }
    apply(FramePause(0));
  }
  stop = true;
  for (auto& t : queues) t.join();
  // The sink holds frames_out by reference and has to be removed before that local goes away.
  SetFrameSink({});
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(paused_drops.load(), 0);
  EXPECT_GT(judged.load(), 0);
  EXPECT_GT(frames_out.load(), 0);
  ResetAllRulesParam();
}

// Hash lists replaced while queue threads judge files against them: a
// judgement always matches the list of the snapshot it was read in.
TEST(Channel, HashListsReplacedWhileFilesAreJudged) {
  ResetAllRulesParam();
  const unsigned char file[] = "a file the lists name every other generation";
  const uint32_t len = sizeof file - 1;
  HashDigest digest{};
  {
    FileHash h{};
    FileHashAdd(h, 0, file, len);
    FileHashDigest(h, digest.b);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> mismatched{0}, judged{0}, refused{0};
  std::vector<std::thread> queues;
  for (int q = 0; q < 4; ++q)
    queues.emplace_back([&] {
      OtherMonitorParam param{};
      while (!stop.load(std::memory_order_relaxed)) {
        RuleStoreReader r;
        TransferState t{};
        const bool blocked = JudgeTransferData(t, kSmbTransfer, param, "mxf", 0, file, len).verdict == Verdict::Block;
        if (blocked != r->hashes.deny.Contains(digest.b)) mismatched.fetch_add(1);
        if (blocked) refused.fetch_add(1, std::memory_order_relaxed);
        judged.fetch_add(1, std::memory_order_relaxed);
      }
    });
  auto apply = [](const KernelMessage& m) {
    ChannelFrame f = MakeFrame(m.type, m.count, m.body, sizeof m.body, kDaemonPid, m.reserved);
    kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof f);
  };
  std::vector<HashDigest> others(100);
  for (size_t i = 0; i < others.size(); ++i) others[i].b[0] = static_cast<unsigned char>(i + 1);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int gen = 0; (gen < 40 || judged.load() < 20000) && std::chrono::steady_clock::now() < deadline; ++gen) {
    std::vector<HashDigest> deny = others;
    if (gen % 2 == 0) deny.push_back(digest);
    for (const KernelMessage& m : HashListMessages(HASH_LIST_DENY, deny)) apply(m);
  }
  stop = true;
  for (auto& t : queues) t.join();
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_LT(refused.load(), judged.load());
  ResetAllRulesParam();
}

// Queue threads each gather their own packet log batch: every frame sent is
// ten whole entries of one thread, a repeat of a flow's last entry replaces
// it, and a reset meanwhile only drops what was gathered.
TEST(PacketLog, ThreadsSendTheirOwnBatches) {
  ResetAllRulesParam();
  ResetEventLogs();
  close_netlink();
  // Guards seen and frames, which the sink changes on behalf of all the queue threads.
  std::mutex seen_lock;
  std::vector<MonitorCase> seen;
  long frames = 0;
  SetFrameSink([&](const ChannelFrame& f) {
    // Frames of other types are left out, so that the total of ten entries per frame can be
    // checked below.
    if (f.payload.type != MSG_MONITOR_CASES) return;
    std::lock_guard<std::mutex> lock(seen_lock);
    ++frames;
    const auto* cases = reinterpret_cast<const MonitorCase*>(f.payload.body);
    for (int i = 0; i < f.payload.count; ++i) seen.push_back(cases[i]);
  });
  const ChannelFrame logs = FrameLogParam(LogsOn());
  kernel_receive(reinterpret_cast<const unsigned char*>(&logs), sizeof(logs));

  constexpr int kThreads = 4, kFlows = 2000;
  std::atomic<bool> resetting{true};
  // Resets run alongside the queues, up to 200 of them about 100 µs apart. How many frames survive
  // therefore varies, and only the shape of each frame is checked.
  std::thread resetter([&] {
    for (int i = 0; i < 200 && resetting.load(); ++i) {
      ResetEventLogs();
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> queues;
  for (int q = 0; q < kThreads; ++q)
    queues.emplace_back([q] {
      const std::string src = "10.0.0." + std::to_string(q + 1);
      for (uint16_t p = 1; p <= kFlows; ++p) {
        WriteDataPacketLog(src.c_str(), "10.0.9.9", "UDP", p, 53, 60, 0, 0);
        WriteDataPacketLog(src.c_str(), "10.0.9.9", "UDP", p, 53, 61, 0, 0);  // the repeat
      }
    });
  for (auto& t : queues) t.join();
  resetting = false;
  resetter.join();
  SetFrameSink({});  // under the channel lock: no frame arrives after it

  ASSERT_GT(frames, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(frames) * 10);
  for (size_t f = 0; f < seen.size(); f += 10) {
    for (size_t i = f; i < f + 10; ++i) {
      EXPECT_STREQ(seen[i].srcip, seen[f].srcip) << "frame " << f / 10 << " mixes threads";
      // A full batch leaves at its tenth entry, before that flow's repeat.
      EXPECT_EQ(seen[i].packet_size, i == f + 9 ? 60 : 61) << "the repeat replaces the entry";
      if (i > f) {
        // Ports without a gap show that a reset threw away a batch as a whole and never took
        // single entries out of its middle.
        EXPECT_EQ(seen[i].srcport, seen[i - 1].srcport + 1);
      }
    }
  }
  ResetAllRulesParam();
  ResetEventLogs();
}
