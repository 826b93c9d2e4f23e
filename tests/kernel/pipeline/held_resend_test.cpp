// A replayed capture has no retransmissions: the replay sends an FTP data
// segment held back for an incomplete head again as its sender would, joined
// with the next segment when both fit one segment, alone when the sender has
// nothing more (before its FIN, at the capture's end) or the two do not fit;
// not when the capture holds the sender's own retransmission.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyser_fixture.h"
#include "transcript.h"
#include "zel_test_frames.h"

namespace {

using zeltest::kAck;
using zeltest::kFin;
using zeltest::kPsh;
using zeltest::kSyn;
using zeltest::TcpPacketAt;

const char* const kC = "192.168.0.10";
const char* const kS = "192.168.1.20";
constexpr uint16_t kCtl = 40000, kDataPort = 5001, kClientData = 40001;

std::string Mxf(size_t size) {
  std::string f("\x06\x0e\x2b\x34\x02\x05\x01\x01", 8);
  for (size_t i = f.size(); i < size; ++i) f += static_cast<char>('a' + i % 26);
  return f;
}

// Packets 1-6: a passive store of clip.mxf announced, its data connection
// open; then the upload's segments (no MSS announced: 536 bytes).
zeltest::Capture Upload(const std::string& file, const std::vector<std::pair<uint32_t, uint32_t>>& cuts,
                        bool fin) {
  zeltest::Capture c;
  c.Add(1, TcpPacketAt(kC, kS, kCtl, 21, kSyn, 99));
  c.Add(1, TcpPacketAt(kS, kC, 21, kCtl, kSyn | kAck, 499, "", 100));
  const std::string pasv = "227 Entering Passive Mode (192,168,1,20,19,137)\r\n";
  c.Add(1, TcpPacketAt(kS, kC, 21, kCtl, kAck | kPsh, 500, pasv, 100));
  c.Add(1, TcpPacketAt(kC, kS, kCtl, 21, kAck | kPsh, 100, "STOR clip.mxf\r\n",
                       500 + static_cast<uint32_t>(pasv.size())));
  c.Add(1, TcpPacketAt(kC, kS, kClientData, kDataPort, kSyn, 999));
  c.Add(1, TcpPacketAt(kS, kC, kDataPort, kClientData, kSyn | kAck, 4999, "", 1000));
  for (const auto& [at, len] : cuts)
    c.Add(1, TcpPacketAt(kC, kS, kClientData, kDataPort, kAck | kPsh, 1000 + at,
                         file.substr(at, len), 5000));
  if (fin)
    c.Add(1, TcpPacketAt(kC, kS, kClientData, kDataPort, kAck | kFin,
                         1000 + static_cast<uint32_t>(file.size()), "", 5000));
  return c;
}

std::string Verdicts(const zeltest::ReplayRun& run) {
  const std::string t = zeltest::Transcript(run);
  return t.substr(0, t.find("== events"));
}

TEST(HeldResend, HeldSegmentIsSentAgainAsItsSenderWould) {
  zeltest::Frames config;
  config.Add(zeltest::FrameLogParam(zeltest::LogsOn()))
      .Add(zeltest::FrameMonitorParam(analysertest::Monitor(1, 1)))
      .Add(zeltest::FrameFileRule(analysertest::FileRule(RULES_FTP_FILE, 1, "exe")));
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::pair<uint32_t, uint32_t>> cuts;
    bool fin;
    std::string verdicts;
    bool resent = true;
  } cases[] = {
      // Held, then one packet: its bytes after the held ones.
      {"joined with the next", Mxf(300), {{0, 40}, {40, 260}}, true,
       "== verdicts\n1-6 accept\n7 drop\n8 accept joined 7\n9 accept\n"},
      // 40 + 560 bytes do not fit the largest segment the sender sent.
      {"too long to join", Mxf(600), {{0, 40}, {40, 560}}, true,
       "== verdicts\n1-6 accept\n7 drop\nresent 7 accept\n8-9 accept\n"},
      // The whole file held: its FIN comes after the held bytes again.
      {"alone before the FIN", Mxf(40), {{0, 40}}, true,
       "== verdicts\n1-6 accept\n7 drop\nresent 7 accept\n8 accept\n"},
      {"alone at the capture's end", Mxf(40), {{0, 40}}, false,
       "== verdicts\n1-6 accept\n7 drop\nresent 7 accept\n"},
      // A capture of a live sender has its retransmission: nothing is made up.
      {"the capture's own retransmission", Mxf(300), {{0, 40}, {0, 300}}, true,
       "== verdicts\n1-6 accept\n7 drop\n8-9 accept\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zeltest::ReplayRun run = zeltest::Replay(Upload(c.file, c.cuts, c.fin), config);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(Verdicts(run), c.verdicts);
    // The head is decided on the bytes sent again, once.
    const std::vector<FileTransLog> log = run.FileLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].ftp_action, 0);
    EXPECT_EQ(run.stderr_text.find("held segments sent again") != std::string::npos, c.resent)
        << run.stderr_text;
  }
}

}  // namespace
