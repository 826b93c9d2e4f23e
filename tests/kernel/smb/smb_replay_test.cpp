// The committed smbd/smbclient captures (make_captures.sh) against baselines:
// the analyser's verdict and reason for every segment (in process), then the
// same capture through zel_module --replay, whose drops and file log frames
// must agree.
#include <string>
#include <vector>

#include "pcap_file.h"
#include "smb_fixture.h"

namespace smbtest {
namespace {

struct LogRow {
  std::string name;  // ASCII; logged as UTF-16LE
  int action;
  int direction;
  std::string content;
};

struct Golden {
  std::string capture;  // without version prefix and extension
  OtherMonitorParam monitor;
  std::vector<Decision> decisions;  // every verdict other than -1, in order
  std::vector<LogRow> logs;
};

const Decision kType{1, PKT_FILE_TYPE}, kHead{1, PKT_FILE_HEAD}, kText{1, PKT_ILLEGAL_TEXT},
    kAgain{1, PKT_ALREADY_REFUSED};

const std::vector<Golden>& Baselines() {
  static const std::vector<Golden> g = {
      {"mxf", Monitor(1, 1), {kPassed, kPassed},
       {{"clip.mxf", 0, DIR_UPLOAD, ""}, {"stored.mxf", 0, DIR_DOWNLOAD, ""}}},
      {"type", Monitor(1, 1), {kType}, {{"tool.exe", 1, DIR_UPLOAD, "1"}}},
      // Executable renamed .mxf: put (head, then the second write), then get.
      {"fake", Monitor(1, 1), {kHead, kAgain, kHead},
       {{"up.mxf", 1, DIR_UPLOAD, "2"}, {"fake.mxf", 1, DIR_DOWNLOAD, "2"}}},
      // The same without content checks: both opens pass at once.
      {"fake", Monitor(0, 0), {},
       {{"up.mxf", 0, DIR_UPLOAD, ""}, {"fake.mxf", 0, DIR_DOWNLOAD, ""}}},
      // GBK lead byte ends the first write, its illegal trail opens the second.
      {"gbk", Monitor(1, 1), {kPassed, kText, kAgain},
       {{"gbk.txt", 0, DIR_UPLOAD, ""}, {"gbk.txt", 1, DIR_UPLOAD, "3"}}},
      {"gbk", Monitor(1, 0), {kPassed}, {{"gbk.txt", 0, DIR_UPLOAD, ""}}},
      {"list", Monitor(1, 1), {}, {}},
      {"srvsvc", Monitor(1, 1), {}, {}},
  };
  return g;
}

zeltest::Frames Config(const OtherMonitorParam& monitor) {
  zeltest::Frames cfg;
  cfg.Add(zeltest::FramePause(1))
      .Add(zeltest::FrameReset())
      .Add(zeltest::FrameLogParam(zeltest::LogsOn()))
      .Add(zeltest::FrameMonitorParam(monitor))
      .Add(zeltest::FrameFileRule(SmbRule(0, "mxf;mov;txt;null;")))
      .Add(zeltest::FramePause(0));
  return cfg;
}

std::string CapturePath(const std::string& version, const std::string& name) {
  return std::string(ZEL_SOURCE_DIR) + "/tests/kernel/smb/captures/" + version + "_" + name +
         ".pcap";
}

struct PacketDecision {
  size_t packet;  // from 0
  Decision d;
};

class SmbReplayTest : public SmbTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Every TCP segment of the capture straight into the analyser.
  std::vector<PacketDecision> AnalyseCapture(const std::string& path) {
    PcapReader reader;
    std::string error;
    EXPECT_TRUE(reader.Open(path, &error)) << error;
    std::vector<PacketDecision> out;
    PcapRecord rec;
    for (size_t n = 0; reader.Next(&rec); ++n) {
      unsigned char mac[6];
      int off = LocateNetworkHeader(reader.LinkType(), rec.data.data(), rec.data.size(), mac);
      if (off < 0 || (rec.data[off] >> 4) != 4) continue;
      const unsigned char* ip = rec.data.data() + off;
      size_t caplen = rec.data.size() - off;
      size_t ihl = (ip[0] & 0x0F) * 4u;
      size_t total = std::min<size_t>((ip[2] << 8) | ip[3], caplen);
      if (ip[9] != 6 || total < ihl + 20) continue;
      const unsigned char* tcp = ip + ihl;
      size_t doff = (tcp[12] >> 4) * 4u;
      if (total < ihl + doff) continue;
      uint32_t saddr, daddr;
      std::memcpy(&saddr, ip + 12, 4);
      std::memcpy(&daddr, ip + 16, 4);
      SetEngineWallClock(rec.seconds);
      int reason = 0;
      int v = CheckSMBProtocol(tcp + doff, static_cast<uint32_t>(total - ihl - doff), nullptr,
                               saddr, daddr, &reason);
      if (v != -1) out.push_back({n, {v, reason}});
    }
    return out;
  }

  static void ExpectLog(const std::vector<FileTransLog>& log, const Golden& g) {
    ASSERT_EQ(log.size(), g.logs.size());
    for (size_t i = 0; i < log.size(); ++i) {
      const LogRow& want = g.logs[i];
      EXPECT_EQ(Name(log[i]), U16(want.name)) << i;
      EXPECT_EQ(log[i].file_name_code_type, 2) << i;
      EXPECT_EQ(log[i].ftp_action, want.action) << want.name;
      EXPECT_EQ(log[i].ftp_up_or_down, want.direction) << want.name;
      EXPECT_EQ(std::string(log[i].log_content), want.content) << want.name;
      EXPECT_EQ(log[i].file_protocol_type, FILE_PROTO_SMB);
      EXPECT_STREQ(log[i].ftp_src_ip, "192.168.0.10") << "client first";
      EXPECT_STREQ(log[i].ftp_dst_ip, "192.168.1.20");
    }
  }
};

TEST_P(SmbReplayTest, CapturesMatchTheirBaselines) {
  const std::string version = GetParam();
  for (const Golden& g : Baselines()) {
    SCOPED_TRACE(version + "_" + g.capture);
    const std::string pcap = CapturePath(version, g.capture);

    UnInitSMB();
    ResetEventLogs();
    zeltest::Frames cfg = Config(g.monitor);
    for (const ChannelFrame& f : cfg.frames) Send(f);
    size_t logged_before = FileLog().size();
    std::vector<PacketDecision> got = AnalyseCapture(pcap);
    std::vector<Decision> decisions;
    for (const auto& p : got) decisions.push_back(p.d);
    EXPECT_EQ(decisions, g.decisions);
    std::vector<FileTransLog> log = FileLog();
    ExpectLog(std::vector<FileTransLog>(log.begin() + logged_before, log.end()), g);

    char dir[] = "/tmp/zel-smb-replay-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string frames = std::string(dir) + "/config.frames";
    cfg.Write(frames);
    zeltest::ReplayRun run = zeltest::ReplayFiles(pcap, frames);
    std::remove(frames.c_str());
    rmdir(dir);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    std::vector<size_t> dropped, want_dropped;
    for (size_t i = 0; i < run.verdicts.size(); ++i)
      if (run.verdicts[i] == "drop") dropped.push_back(i);
    for (const auto& p : got)
      if (p.d.verdict == 1) want_dropped.push_back(p.packet);
    EXPECT_EQ(dropped, want_dropped);
    ExpectLog(run.FileLog(), g);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SmbReplayTest, ::testing::Values("smb1", "smb2"));

}  // namespace
}  // namespace smbtest
