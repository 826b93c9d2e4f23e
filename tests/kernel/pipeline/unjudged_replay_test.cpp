// Captures made with real peers (make_captures.sh) of what the engine cannot
// read, replayed through zel_module: a sealed SMB3 session, SMB2 on port
// 8445, FTP on port 2121 whose client tries explicit TLS.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zel_test_frames.h"

using namespace zeltest;

namespace {

std::string CapturePath(const std::string& name) {
  return std::string(ZEL_SOURCE_DIR) + "/tests/kernel/pipeline/captures/" + name + ".pcap";
}

FileRulesInfo Rule(int kind, const char* types) {
  FileRulesInfo r{};
  std::snprintf(r.rulesid, sizeof r.rulesid, "u%d", kind);
  r.rulestype = kind;
  r.control_way = 0;
  r.control_dir = DIR_BOTH;
  std::snprintf(r.filetypes, sizeof r.filetypes, "%s", types);
  return r;
}

// Allowed: mxf and txt over FTP and SMB; everything else refused by default.
ReplayRun ReplayCapture(const std::string& capture) {
  Frames cfg;
  OtherMonitorParam p{};
  p.ftpcheckfiletype = 1;
  p.default_ftpfiletype_action = 1;
  p.ftpcheckfilehead = 1;
  cfg.Add(FrameLogParam(LogsOn())).Add(FrameMonitorParam(p));
  cfg.Add(FrameFileRule(Rule(RULES_FTP_FILE, "mxf;txt;"))).Add(FrameFileRule(Rule(RULES_SMB_FILE, "mxf;txt;")));
  char dir[] = "/tmp/zel-unjudged-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string frames = std::string(dir) + "/config.frames";
  cfg.Write(frames);
  ReplayRun run = ReplayFiles(CapturePath(capture), frames);
  std::remove(frames.c_str());
  rmdir(dir);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return run;
}

size_t Drops(const ReplayRun& run) {
  size_t n = 0;
  for (const auto& v : run.verdicts) n += v == "drop";
  return n;
}

size_t PacketRows(const ReplayRun& run, int action, int reason) {
  size_t n = 0;
  for (const MonitorCase& e : run.PacketLog()) n += e.action == action && e.stopreason == reason;
  return n;
}

std::vector<std::string> FileRows(const ReplayRun& run) {
  std::vector<std::string> rows;
  for (const FileTransLog& e : run.FileLog())
    rows.push_back(std::string(e.ftp_file_name, static_cast<size_t>(e.file_name_len)) + " " +
                   std::to_string(e.ftp_action) + " " + e.log_content);
  return rows;
}

TEST(UnjudgedReplay, SealedSmb3SessionIsRefusedAndLoggedOnce) {
  ReplayRun run = ReplayCapture("smb3_sealed");
  EXPECT_GT(Drops(run), 0u);
  EXPECT_EQ(FileRows(run), std::vector<std::string>{"(sealed SMB3 session) 1 2"});
  EXPECT_GT(PacketRows(run, 1, PKT_SEALED_SMB), 0u);
}

TEST(UnjudgedReplay, SmbOnAnotherPortIsNamedByContentAndJudged) {
  ReplayRun run = ReplayCapture("smb2_port8445");
  EXPECT_GT(Drops(run), 0u);
  std::string name;
  for (char ch : std::string("other.exe")) name += std::string{ch, '\0'};  // UTF-16LE
  EXPECT_EQ(FileRows(run), std::vector<std::string>{name + " 1 1"});
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UnjudgedReplay, AuthTlsIsRewrittenAndTlsRecordsDropped) {
  const std::string before = FileBytes(CapturePath("ftp_tls_2121"));
  ReplayRun run = ReplayCapture("ftp_tls_2121");
  // The rewrite changed the packet in the replay's memory, not the capture.
  EXPECT_EQ(FileBytes(CapturePath("ftp_tls_2121")), before);
  // The capture was made without the engine: the server took AUTH TLS and
  // the session went on sealed. Here AUTH is refused (rewritten, passed on)
  // and every TLS record after it is dropped.
  EXPECT_GT(PacketRows(run, 1, PKT_FTP_TLS), 0u);
  EXPECT_GT(Drops(run), 0u);
  std::vector<std::string> rows = FileRows(run);
  ASSERT_FALSE(rows.empty());
  for (const std::string& r : rows) EXPECT_EQ(r, "(FTP over TLS) 1 2");
}

}  // namespace
