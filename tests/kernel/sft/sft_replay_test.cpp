// SFT through the whole pipeline: port 1218 and connections named by their
// endpoint lists reach the analyser; stale records follow the capture clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyser_fixture.h"
#include "sft_messages.h"
#include "zel_test_frames.h"

using namespace zeltest;
using namespace sftgen;

namespace {

constexpr int64_t kT = 1767225600;
const std::string kMz("MZ\x90\x00\x03\x00\x00\x00", 8);

TEST(SftReplay, AnalyserJudgesNamedConnectionsOnTheCaptureClock) {
  Frames cfg;
  cfg.Add(FrameLogParam(LogsOn()));
  cfg.Add(FrameMonitorParam(analysertest::Monitor(1, 0)));
  cfg.Add(FrameFileRule(analysertest::FileRule(RULES_SFT_FILE, 1, "exe")));

  const char* req = "10.1.1.9";
  const char* peer = "10.1.1.5";
  auto ctl_up = [&](const std::string& p) { return TcpPacket(req, peer, 40000, 1218, kAck | kPsh, p); };
  auto ctl_down = [&](const std::string& p) { return TcpPacket(peer, req, 1218, 40000, kAck | kPsh, p); };
  auto data = [&](const std::string& p) { return TcpPacket(req, peer, 6000, 5000, kAck | kPsh, p); };

  Capture cap;
  struct Step {
    int64_t at;
    std::string packet;
    const char* verdict;
  };
  const std::vector<Step> steps = {
      {0, ctl_up(ConnRequest(7, {{req, 6000}})), "accept"},
      {0, ctl_down(ConnAck(7, {{peer, 5000}})), "accept"},
      {1, data(Upload(7, 1, "clip.mxf")), "accept"},
      {1, data(Chunk(7, 1, 0, kMz)), "drop"},            // signature
      {2, data(Chunk(7, 1, 65536, "rest")), "drop"},     // already refused
      {2, ctl_up(Upload(7, 2, "report.exe")), "drop"},   // type
      // No endpoint list names this connection; its first bytes are SFT's.
      {3, TcpPacket(req, peer, 6001, 5000, kAck, Chunk(7, 1, 0, kMz)), "drop"},
      {10, data(Upload(7, 3, "late.mxf")), "accept"},
      {200, data(Upload(7, 4, "other.mxf")), "accept"},  // sweeps transfer 3 (190 s idle)
      {200, data(Chunk(7, 3, 0, kMz)), "accept"},        // no record any more
      {201, ctl_up(Disconnect(7)), "accept"},
      {202, data(Upload(7, 5, "gone.exe")), "drop"},     // named by its content still
  };
  for (const auto& s : steps) cap.Add(kT + s.at, s.packet);
  ReplayRun run = Replay(cap, cfg);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.verdicts.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(run.verdicts[i], steps[i].verdict) << i;

  auto log = run.FileLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_STREQ(log[0].log_content, "2");
  EXPECT_EQ(std::string(log[0].ftp_file_name, size_t(log[0].file_name_len)), "clip.mxf");
  EXPECT_STREQ(log[0].ftp_src_ip, peer);  // first seen peer endpoint
  EXPECT_STREQ(log[0].ftp_dst_ip, req);
  EXPECT_EQ(log[0].file_protocol_type, FILE_PROTO_SFT);
  EXPECT_STREQ(log[1].log_content, "1");
  EXPECT_EQ(std::string(log[2].ftp_file_name, size_t(log[2].file_name_len)), "gone.exe");
  EXPECT_STREQ(log[2].log_content, "1");
}

// Through the pipeline's streams: a file's head gathered over chunks and
// segments, the chunk that ends it short judged before it passes, and the
// end entry (size, whole hash) at the finished message.
TEST(SftReplay, HeadsGatheredOverChunksAndSegments) {
  Frames cfg;
  cfg.Add(FrameLogParam(LogsOn()));
  cfg.Add(FrameMonitorParam(analysertest::Monitor(1, 0)));
  const std::string mxf = std::string("\x06\x0e\x2b\x34\x02\x05\x01\x01", 8) + std::string(52, 'x');
  const std::string mz = kMz + std::string(52, 'm');
  const struct {
    const char* what;
    std::string stream;
    size_t refused_from;  // first byte of the stream that does not pass; npos none
    std::vector<std::string> log;
  } cases[] = {
      {"a short file in small chunks",
       Upload(1, 1, "clip.mxf") + Chunk(1, 1, 0, mxf.substr(0, 20)) + Chunk(1, 1, 20, mxf.substr(20)) +
           UploadDone(1, 1),
       std::string::npos, {"0 0 clip.mxf", "end 60 2"}},
      {"an executable renamed, its head over several chunks",
       Upload(1, 1, "clip.bin") + Chunk(1, 1, 0, mz.substr(0, 1)) + Chunk(1, 1, 1, mz.substr(1)) +
           UploadDone(1, 1),
       (Upload(1, 1, "clip.bin") + Chunk(1, 1, 0, mz.substr(0, 1)) + Chunk(1, 1, 1, mz.substr(1)))
               .size() - 1,
       {"0 0 clip.bin", "1 2 clip.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t segment : {size_t(7), size_t(64), c.stream.size()}) {
      Capture cap;
      cap.Add(kT, TcpPacketAt("10.1.1.9", "10.1.1.5", 40001, 1218, kSyn, 999));
      cap.Add(kT, TcpPacketAt("10.1.1.5", "10.1.1.9", 1218, 40001, kSyn | kAck, 4999, "", 1000));
      std::vector<size_t> ends;
      for (size_t at = 0; at < c.stream.size(); at += segment) {
        cap.Add(kT, TcpPacketAt("10.1.1.9", "10.1.1.5", 40001, 1218, kAck | kPsh, uint32_t(1000 + at),
                                c.stream.substr(at, segment), 5000));
        ends.push_back(std::min(at + segment, c.stream.size()));
      }
      ReplayRun run = Replay(cap, cfg);
      ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
      ASSERT_EQ(run.verdicts.size(), ends.size() + 2);
      for (size_t i = 0; i < ends.size(); ++i) {
        size_t from = i == 0 ? 0 : ends[i - 1];
        bool passes = c.refused_from == std::string::npos || ends[i] <= c.refused_from ||
                      from > c.refused_from;
        // Bytes beyond a refused one are read on as if delivered, but the
        // segment holding the refused byte never passes.
        if (from <= c.refused_from && c.refused_from < ends[i]) passes = false;
        EXPECT_EQ(run.verdicts[i + 2], passes ? "accept" : "drop") << "segment " << i << " of " << segment;
      }
      std::vector<std::string> got;
      for (const auto& e : run.FileLog())
        got.push_back(std::to_string(e.ftp_action) + " " + (e.log_content[0] ? e.log_content : "0") +
                      " " + std::string(e.ftp_file_name, size_t(e.file_name_len)));
      for (const auto& e : run.FileEnds())
        got.push_back("end " + std::to_string(e.file_size) + " " + std::to_string(e.hash_state));
      EXPECT_EQ(got, c.log) << "segments of " << segment;
    }
  }
}

}  // namespace
