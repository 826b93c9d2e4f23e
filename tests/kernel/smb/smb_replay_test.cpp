// The committed smbd/smbclient captures (make_captures.sh) against their
// transcripts: the analyser's verdict and reason for every segment (in
// process), then the same capture through zel_module --replay, whose drops and
// file log frames must agree with it.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "pcap_file.h"
#include "smb_fixture.h"
#include "transcript.h"

namespace smbtest {
namespace {

// One replay: a capture under monitor settings (head check, text check).
// A new capture is one more row (and its transcripts).
struct Row {
  std::string capture;  // without version prefix and extension
  int head, illegal;
  std::string only = "";  // a capture of one version only
};

const std::vector<Row> kRows = {
    {"mxf", 1, 1},
    {"type", 1, 1},
    {"fake", 1, 1},  // executable renamed .mxf: put (head, then the second write), then get
    {"fake", 0, 0},  // the same without content checks: both opens pass at once
    {"gbk", 1, 1},   // GBK lead byte ends the first write, its illegal trail opens the second
    {"gbk", 1, 0},
    {"list", 1, 1},
    {"srvsvc", 1, 1},
    // A second SMB1 client: no pad byte before a write's data (its
    // DataOffset says 63, smbclient's 64).
    {"impacket_mxf", 1, 1, "smb1"},
    {"impacket_fake", 1, 1, "smb1"},  // an executable renamed .mxf
};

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
      const uint32_t len = static_cast<uint32_t>(total - ihl - doff);
      if (len == 0) continue;
      // Each direction of a connection read as one stream (the captures
      // hold no retransmissions), as the pipeline reads it.
      const uint16_t sport = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
      const uint16_t dport = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
      const bool to_server = dport == 445 || dport == 139;
      auto key = to_server ? std::make_tuple(saddr, daddr, sport, dport)
                           : std::make_tuple(daddr, saddr, dport, sport);
      Flow f;
      f.tcp = reinterpret_cast<const struct tcphdr*>(tcp);
      f.saddr = saddr;
      f.daddr = daddr;
      f.sport = sport;
      f.dport = dport;
      f.conn = &streams_[key];
      f.side = to_server ? 0 : 1;
      RuleStoreReader rules;
      Inspection r = SmbAnalyser().Inspect(tcp + doff, len, f, *rules);
      if (r.verdict != Verdict::NoDecision) out.push_back({n, {VerdictCode(r.verdict), r.reason}});
    }
    return out;
  }
  std::map<std::tuple<uint32_t, uint32_t, uint16_t, uint16_t>, SmbStream> streams_;

  // The fields both runs must agree on (the time comes from different clocks).
  static std::string Entry(const FileTransLog& e) {
    return std::to_string(e.ftp_action) + "/" + e.log_content + "/" +
           std::to_string(e.ftp_up_or_down) + "/" + std::to_string(e.file_name_code_type) + "/" +
           std::to_string(e.file_protocol_type) + "/" + e.ftp_src_ip + "/" + e.ftp_dst_ip + "/" +
           Name(e);
  }
  static std::vector<std::string> Entries(const std::vector<FileTransLog>& log) {
    std::vector<std::string> out;
    for (const auto& e : log) out.push_back(Entry(e));
    return out;
  }
};

// The analyser in process and zel_module --replay on each capture: their
// drops and file logs agree, and together match the transcript in
// tests/kernel/smb/transcripts/ (transcript.h says how to regenerate).
TEST_P(SmbReplayTest, CapturesMatchTranscripts) {
  const std::string version = GetParam();
  for (const Row& row : kRows) {
    if (!row.only.empty() && row.only != version) continue;
    const std::string id = version + "_" + row.capture + "_head" + std::to_string(row.head) +
                           "_text" + std::to_string(row.illegal);
    SCOPED_TRACE(id);
    const std::string pcap = CapturePath(version, row.capture);

    SmbAnalyser().Reset();
    streams_.clear();
    ResetEventLogs();
    zeltest::Frames cfg = Config(Monitor(row.head, row.illegal));
    for (const ChannelFrame& f : cfg.frames) Send(f);
    size_t logged_before = FileLog().size();
    std::vector<PacketDecision> got = AnalyseCapture(pcap);
    std::vector<FileTransLog> all = FileLog();
    std::vector<FileTransLog> in_process(all.begin() + logged_before, all.end());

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
    EXPECT_EQ(Entries(run.FileLog()), Entries(in_process));

    std::vector<std::string> decisions;
    for (const auto& p : got)
      decisions.push_back(std::to_string(p.packet + 1) + " verdict=" +
                          std::to_string(p.d.verdict) + " reason=" + std::to_string(p.d.reason));
    std::string transcript =
        zeltest::TranscriptSection("analyser decisions", decisions) + zeltest::Transcript(run);
    EXPECT_EQ(zeltest::CompareTranscript("tests/kernel/smb/transcripts/" + id + ".txt", transcript),
              "");
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SmbReplayTest, ::testing::Values("smb1", "smb2"));

}  // namespace
}  // namespace smbtest
