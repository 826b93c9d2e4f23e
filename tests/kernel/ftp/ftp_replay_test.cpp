// Real FTP sessions (vsftpd with lftp or curl, recorded by make_captures.sh)
// replayed through zel_module --replay: verdicts and every event frame, as
// transcripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "analyser_fixture.h"
#include "transcript.h"
#include "zel_test_frames.h"

using namespace zeltest;

namespace {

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

class FtpReplay : public ::testing::TestWithParam<const char*> {};

// Each capture's verdicts and events against tests/kernel/ftp/transcripts/
// (transcript.h says how to regenerate them).
TEST_P(FtpReplay, MatchesTranscript) {
  const char* capture = GetParam();
  std::string cfg = WriteConfig();
  ReplayRun run = ReplayFiles(CapturePath(capture), cfg);
  std::remove(cfg.c_str());
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_FALSE(run.verdicts.empty());
  std::string diff =
      CompareTranscript(std::string("tests/kernel/ftp/transcripts/") + capture + ".txt",
                        Transcript(run));
  EXPECT_EQ(diff, "");
}

// A new capture is one more name here (and its transcript).
INSTANTIATE_TEST_SUITE_P(Captures, FtpReplay,
                         ::testing::Values("pasv_retr", "epsv_stor", "port_retr", "eprt_stor",
                                           "utf8_retr", "mxf_stor", "exe_retr", "fake_mxf_retr",
                                           "gbk_stor", "lower_exe_stor", "lower_mxf_stor"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
