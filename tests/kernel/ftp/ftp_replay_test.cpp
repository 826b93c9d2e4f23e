// Real FTP sessions (vsftpd with lftp or curl, recorded by make_captures.sh)
// replayed through zel_module --replay: verdicts, file log and debug texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "analyser_fixture.h"
#include "zel_test_frames.h"

using namespace zeltest;

namespace {

struct FileEntry {
  int action;
  const char* content;
  int direction;
  int code_type;
  const char* name;
};

struct Case {
  const char* capture;
  bool drops;                 // some packet is dropped
  std::vector<FileEntry> log;
  const char* debug_prefix;   // "" when no debug text is expected
};

std::string CapturePath(const char* name) {
  return std::string(ZEL_SOURCE_DIR) + "/tests/kernel/ftp/captures/" + name + ".pcap";
}

// Stop rule for exe, content and text checks on, file type check on.
std::string WriteConfig() {
  Frames f;
  f.Add(FrameLogParam(LogsOn()));
  f.Add(FrameMonitorParam(analysertest::Monitor(1, 1)));
  f.Add(FrameFileRule(analysertest::FileRule(RULES_FTP_FILE, 1, "exe")));
  char path[] = "/tmp/ftp_replay_cfgXXXXXX";
  int fd = mkstemp(path);
  close(fd);
  f.Write(path);
  return path;
}

class FtpReplay : public ::testing::TestWithParam<Case> {};

TEST_P(FtpReplay, VerdictsAndFileLog) {
  const Case& c = GetParam();
  std::string cfg = WriteConfig();
  ReplayRun run = ReplayFiles(CapturePath(c.capture), cfg);
  std::remove(cfg.c_str());
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_FALSE(run.verdicts.empty());
  bool dropped = std::count(run.verdicts.begin(), run.verdicts.end(), "drop") > 0;
  EXPECT_EQ(dropped, c.drops);

  auto log = run.FileLog();
  ASSERT_EQ(log.size(), c.log.size());
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(log[i].ftp_action, c.log[i].action);
    EXPECT_STREQ(log[i].log_content, c.log[i].content);
    EXPECT_EQ(log[i].ftp_up_or_down, c.log[i].direction);
    EXPECT_EQ(log[i].file_name_code_type, c.log[i].code_type);
    EXPECT_EQ(log[i].file_protocol_type, FILE_PROTO_FTP);
    EXPECT_EQ(std::string(log[i].ftp_file_name, size_t(log[i].file_name_len)), c.log[i].name);
    EXPECT_STREQ(log[i].ftp_src_ip, "192.168.0.10");  // the client
    EXPECT_STREQ(log[i].ftp_dst_ip, "192.168.1.20");
  }
  auto debug = run.DebugTexts();
  if (c.debug_prefix[0]) {
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind(c.debug_prefix, 0), 0u) << debug[0];
  } else {
    EXPECT_TRUE(debug.empty());
  }
}

const std::string kUtf8Name = "pub/\xe6\x8a\xa5\xe5\x91\x8a.txt";

INSTANTIATE_TEST_SUITE_P(
    Captures, FtpReplay,
    ::testing::Values(
        Case{"pasv_retr", false, {{0, "", DIR_DOWNLOAD, 1, "pub/report.txt"}}, ""},
        Case{"epsv_stor", false, {{0, "", DIR_UPLOAD, 1, "note.txt"}},
             "[EPSV Mode!]192-168-0-10("},
        Case{"port_retr", false, {{0, "", DIR_DOWNLOAD, 1, "pub/report.txt"}}, ""},
        Case{"eprt_stor", true, {}, "[EPRT Mode!]192-168-0-10("},
        Case{"utf8_retr", false, {{0, "", DIR_DOWNLOAD, NAME_CODE_UTF8, kUtf8Name.c_str()}}, ""},
        Case{"mxf_stor", false, {{0, "", DIR_UPLOAD, 1, "pub/clip.mxf"}}, ""},
        Case{"exe_retr", true, {{1, "1", DIR_DOWNLOAD, 1, "pub/tool.exe"}}, ""},
        Case{"fake_mxf_retr", true, {{1, "2", DIR_DOWNLOAD, 1, "pub/fake.mxf"}}, ""},
        Case{"gbk_stor", true, {{1, "3", DIR_UPLOAD, 1, "pub/gbk.txt"}}, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.capture); });

}  // namespace
