// Shared by the FTP and SFT analyser tests: configuration through the channel
// handlers, the engine clock pinned, and every frame the engine sends kept.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "frame_recorder.h"
#include "kernel_to_usr.h"
#include "system_k.h"
#include "system_uk.h"
#include "zel_test_frames.h"

namespace analysertest {

inline constexpr int64_t kT = 1773532800;  // 2026-03-15 00:00:00 UTC (08:00 engine clock)

inline uint32_t Addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

inline OtherMonitorParam Monitor(int head, int illegal, int size = 0) {
  OtherMonitorParam p{};
  p.ftpcheckfiletype = 1;
  p.ftpcheckfilehead = head;
  p.ftpcheckfilesize = size;
  p.ftpcheckfileillegalchar = illegal;
  return p;
}

// A file or command rule for any addresses at any time.
inline FileRulesInfo FileRule(int kind, int stop, const char* types, int dir = DIR_BOTH,
                              const char* cmds = "", int days = 0) {
  FileRulesInfo r{};
  std::snprintf(r.rulesid, sizeof r.rulesid, "r%d", kind);
  r.rulestype = kind;
  r.control_way = stop;
  r.control_dir = dir;
  std::snprintf(r.filetypes, sizeof r.filetypes, "%s", types);
  std::snprintf(r.ftpcmds, sizeof r.ftpcmds, "%s", cmds);
  r.filename_days = days;
  return r;
}

inline void Send(const ChannelFrame& f) {
  kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof f);
}

class AnalyserTest : public ::testing::Test, protected zeltest::FrameRecorder {
 protected:
  void SetUp() override {
    ResetAllRulesParam();
    ResetEventLogs();
    SetEngineWallClock(kT);
    SetClockSource(&GetCurrentSecTime);
    StartRecording();
    Send(zeltest::FrameLogParam(zeltest::LogsOn()));
    Send(zeltest::FrameMonitorParam(Monitor(1, 1)));
  }
  void TearDown() override {
    StopRecording();
    SetEngineWallClock(-1);
    SetClockSource(nullptr);
  }
  void AdvanceClock(int64_t seconds) { SetEngineWallClock(now_ += seconds); }

 private:
  int64_t now_ = kT;
};

}  // namespace analysertest
