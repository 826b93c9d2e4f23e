// Packets refused by the pipeline and file verdicts reach the counter page;
// the page is readable by another mapping while packet threads add to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "counters.h"
#include "kernel_to_usr.h"
#include "rules_check.h"
#include "zel_codes.h"
#include "judge_packet.h"
#include "zel_test_frames.h"

using namespace zeltest;

namespace {

void Send(const ChannelFrame& f) { kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof f); }

int Judge(const std::string& packet) { return JudgePacket(packet); }

// A second, read-only mapping, as zel_usock makes it.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return;
    void* m = mmap(nullptr, sizeof(EngineCounters), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m != MAP_FAILED) page_ = static_cast<const EngineCounters*>(m);
  }
  ~Reader() {
    if (page_) munmap(const_cast<EngineCounters*>(page_), sizeof(EngineCounters));
  }
  const EngineCounters* operator->() const { return page_; }
  bool ok() const { return page_ != nullptr; }

 private:
  const EngineCounters* page_ = nullptr;
};

TEST(EngineCounters, RefusedPacketsAndFileVerdictsReachThePage) {
  char tmpl[] = "/tmp/zel-counters.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/engine.sock.counters";
  ASSERT_EQ(StartCounterPage(path), 0);
  Reader page(path);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->magic.load(), kEngineCountersMagic);
  EXPECT_EQ(page->pid.load(), static_cast<uint64_t>(getpid()));

  const uint64_t gen0 = page->rule_store_generation.load();
  Send(FrameReset());
  Send(FrameLogParam(LogsOn()));
  Send(FrameMonitorParam({1, 0, 0, 0, 0, 0, 0}));  // firewall default: stop
  EXPECT_GE(page->rule_store_generation.load(), gen0 + 3);

  const uint64_t fw0 = page->dropped_by_reason[5].load();
  const uint64_t smb0 = page->file_decisions[1][2].load();
  const uint64_t pass0 = page->file_decisions[0][0].load();
  // Packet threads and the publisher at once.
  std::vector<std::thread> queues;
  for (int t = 0; t < 4; ++t)
    queues.emplace_back([t] {
      for (int i = 0; i < 250; ++i) {
        EXPECT_EQ(Judge(UdpPacket("10.0.0.1", "10.0.1.1", static_cast<uint16_t>(1000 + t), 53)), kVerdictDrop);
        uint32_t a = 0x0100000a, b = 0x0101000a;
        const unsigned char name[] = "x.exe";
        WriteFileTransLog(&a, &b, name, 5, 3, 1, 0, 2, 1);
        WriteFileTransLog(&a, &b, name, 5, 3, 0, 0, 0, 0);
      }
    });
  for (auto& q : queues) q.join();
  EXPECT_EQ(page->dropped_by_reason[5].load() - fw0, 1000u);
  EXPECT_EQ(page->file_decisions[1][2].load() - smb0, 1000u);
  EXPECT_EQ(page->file_decisions[0][0].load() - pass0, 1000u);

  // Every reason the engine gives has its own slot, the newest included.
  for (int reason : {PKT_NOT_CONFIGURED, PKT_SEALED_SMB, PKT_FTP_TLS, PKT_RESUMED_TRANSFER, PKT_IPV6_FORWARD,
                     PKT_CONTENT_NAMED}) {
    const uint64_t before = page->dropped_by_reason[reason].load(), none = page->dropped_by_reason[0].load();
    CountPacketDrop(reason);
    EXPECT_EQ(page->dropped_by_reason[reason].load(), before + 1) << reason;
    EXPECT_EQ(page->dropped_by_reason[0].load(), none) << reason;
  }

  StopCounterPage();
  EXPECT_FALSE(std::filesystem::exists(path));
  // A mapping made before keeps its last values.
  EXPECT_EQ(page->dropped_by_reason[5].load() - fw0, 1000u);
  // Counting goes on without a page.
  Judge(UdpPacket("10.0.0.1", "10.0.1.1", 9, 53));
  EXPECT_EQ(EngineCounterValues().dropped_by_reason[5].load() - fw0, 1001u);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
