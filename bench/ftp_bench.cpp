// One FTP download session (227, RETR, data, 226) through the pipeline while
// `range(0)` other announced data connections are tracked. Compare the
// packets-per-second figures of the two sizes run side by side.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "ftp_check.h"
#include "sft_check.h"
#include "../tests/kernel/sft/sft_messages.h"
#include "kernel_to_usr.h"
#include "pipeline_bench.h"
#include "rules_check.h"
#include "system_k.h"
#include "system_uk.h"
#include "zel_test_frames.h"

namespace {

using zelbench::Send;

// Builds 45 packets: six on the control connection, the first data packet, 24 more data packets
// with 12 acknowledgements, then the 226 and its acknowledgement. The ports in the data packets
// must agree with the 227 reply.
std::vector<std::string> Session() {
  using zeltest::TcpPacket;
  const char* c = "192.168.0.10";
  const char* s = "192.168.1.20";
  const uint8_t a = zeltest::kAck | zeltest::kPsh;
  std::vector<std::string> p;
  p.push_back(TcpPacket(c, s, 40000, 21, a, "TYPE I\r\n"));
  p.push_back(TcpPacket(s, c, 21, 40000, a, "200 Switching to Binary mode.\r\n"));
  p.push_back(TcpPacket(c, s, 40000, 21, a, "PASV\r\n"));
  // The last two numbers carry the data port, high byte first: 19 * 256 + 137 = 5001, the source
  // port of the data packets below.
  p.push_back(TcpPacket(s, c, 21, 40000, a, "227 Entering Passive Mode (192,168,1,20,19,137).\r\n"));
  p.push_back(TcpPacket(c, s, 40000, 21, a, "RETR pub/clip.mxf\r\n"));
  p.push_back(TcpPacket(s, c, 21, 40000, a, "150 Opening BINARY mode data connection.\r\n"));
  std::string head("\x06\x0e\x2b\x34\x02\x05\x01\x01", 8);
  // 8 + 1392 makes 1400 bytes, the same payload size as the data packets that follow.
  p.push_back(TcpPacket(s, c, 5001, 40001, a, head + std::string(1392, 'm')));
  for (int i = 0; i < 24; ++i) {
    p.push_back(TcpPacket(s, c, 5001, 40001, a, std::string(1400, 'd')));
    // Odd values of i only, so the client acknowledges every second packet of this loop.
    if (i % 2) p.push_back(TcpPacket(c, s, 40001, 5001, zeltest::kAck));
  }
  p.push_back(TcpPacket(s, c, 21, 40000, a, "226 Transfer complete.\r\n"));
  p.push_back(TcpPacket(c, s, 40000, 21, zeltest::kAck));
  return p;
}

void BM_FtpSession(benchmark::State& state) {
  FtpAnalyser().Reset();
  ResetAllRulesParam();
  SetEngineWallClock(1767225600);
  SetFrameSink([](const ChannelFrame&) {});
  Send(zeltest::FrameLogParam(zeltest::LogsOn()));
  OtherMonitorParam m{};
  m.ftpcheckfiletype = m.ftpcheckfilehead = m.ftpcheckfileillegalchar = 1;
  Send(zeltest::FrameMonitorParam(m));

  // Other clients' announced connections, between other hosts.
  const int tracked = static_cast<int>(state.range(0));
  for (int i = 0; i < tracked; ++i) {
    std::string reply = "227 (10,9,0,1," + std::to_string(i / 256 + 20) + "," +
                        std::to_string(i % 256) + ")\r\n";
    std::string pkt = zeltest::TcpPacket("10.9.0.1", ("10.8." + std::to_string(i / 250) + "." +
                                          std::to_string(i % 250 + 1)).c_str(),
                                         21, uint16_t(30000 + i % 1000), zeltest::kAck, reply);
    ZelPacket z = zelbench::AsPacket(pkt);
    RulesMatch(&z, 0);
  }
  if (FtpAnalyser().TrackedTransfers() != tracked) state.SkipWithError("announcements were not all tracked");

  const std::vector<std::string> session = Session();
  zelbench::RunSession(state, session);
  state.counters["tracked"] = FtpAnalyser().TrackedTransfers();
  SetFrameSink({});
  FtpAnalyser().Reset();
}
BENCHMARK(BM_FtpSession)->Arg(10)->Arg(10000);

// Heap bytes of the FTP analyser's records: the fixed part (its tables, made
// with the analyser or on a thread's first use) and each announced data
// connection's record. Counters only; the loop is a formality.
void BM_FtpMemoryPerTransfer(benchmark::State& state) {
  constexpr int kTransfers = 5000;
  auto heap = [] {
    struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);  // large blocks are mapped
  };
  auto check = [](Ftp& ftp, uint16_t ctl, const std::string& text) {
    int reason = 0;
    ftp.Check(reinterpret_cast<const unsigned char*>(text.data()), uint32_t(text.size()),
              nullptr, inet_addr("10.9.0.1"), inet_addr("10.8.0.1"), 21, ctl, &reason);
  };
  ResetAllRulesParam();
  SetEngineWallClock(1767225600);
  double fixed = 0, per = 0;
  for (auto _ : state) {
    double before = heap();
    auto ftp = std::make_unique<Ftp>();
    check(*ftp, 1, "200 ok\r\n");  // the thread's tables, where they are per thread
    double made = heap();
    for (int i = 0; i < kTransfers; ++i)
      check(*ftp, uint16_t(10000 + i), "227 (10,9,0,1,19,137)\r\n");
    if (ftp->DataCount() != kTransfers) state.SkipWithError("announcements were not all tracked");
    fixed = made - before;
    per = (heap() - made) / kTransfers;
    ftp.reset();
  }
  state.counters["fixed_bytes"] = fixed;
  state.counters["bytes_per_transfer"] = per;
}
BENCHMARK(BM_FtpMemoryPerTransfer)->Iterations(1);

// The naming lookup every unnamed TCP packet makes, with `range(0)` SFT
// connections tracked, all of them to one busy server endpoint.
void BM_SftNaming(benchmark::State& state) {
  Sft sft;
  ResetAllRulesParam();
  SetEngineWallClock(1767225600);
  const int tracked = static_cast<int>(state.range(0));
  // Request and acknowledgement carry the same number, i + 1, and each client gets its own
  // address. Splitting at 250 keeps the last octet between 1 and 250.
  for (int i = 0; i < tracked; ++i) {
    std::string client = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    std::string req = sftgen::ConnRequest(uint32_t(i + 1), {{client, 7000}});
    std::string ack = sftgen::ConnAck(uint32_t(i + 1), {{"10.1.1.5", 5000}});
    int reason = 0;
    sft.Check(reinterpret_cast<const unsigned char*>(req.data()), uint32_t(req.size()), 0, 0,
              &reason);
    sft.Check(reinterpret_cast<const unsigned char*>(ack.data()), uint32_t(ack.size()), 0, 0,
              &reason);
  }
  if (sft.ConnCount() != tracked) state.SkipWithError("connections were not all tracked");
  int named = 0;
  for (auto _ : state) {
    // This is the client made for i = 6, so it exists with 10 connections as well as with 10000.
    named += sft.IsSftConnection("10.2.0.7", "10.1.1.5", 7000, 5000);  // tracked
    named += sft.IsSftConnection("10.7.7.7", "10.1.1.5", 443, 5000);   // other traffic
    named += sft.IsSftConnection("10.1.1.5", "10.7.7.7", 5000, 80);
  }
  // Using the sum keeps the compiler from dropping the lookups as dead code.
  benchmark::DoNotOptimize(named);
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_SftNaming)->Arg(10)->Arg(10000);

}  // namespace
