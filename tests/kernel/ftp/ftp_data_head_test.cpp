// An FTP data connection's head through the pipeline: gathered by its offset
// in the stream from whatever segments carry it, a segment that leaves it
// incomplete held back for the sender to send again with what follows, and
// the file's end entry (size and SHA-256) at its FIN.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "analyser_fixture.h"
#include "ftp_check.h"
#include "judge_packet.h"
#include "tcp_stream.h"

using namespace analysertest;
using zeltest::JudgePacket;
using zeltest::kAck;
using zeltest::kFin;
using zeltest::kPsh;
using zeltest::kSyn;
using zeltest::TcpPacketAt;

namespace {

const char* const kC = "192.168.0.10";
const char* const kS = "192.168.1.20";
constexpr uint16_t kCtl = 40000, kDataPort = 5001, kClientData = 40001;

const std::string kMxfHead("\x06\x0e\x2b\x34\x02\x05\x01\x01", 8);

std::string File(const std::string& head, size_t size) {
  std::string f = head;
  for (size_t i = f.size(); i < size; ++i) f += static_cast<char>('a' + i % 26);
  return f;
}

// One segment of the upload: bytes [at, at + len) of the file, with a FIN.
struct Segment {
  uint32_t at, len;
  bool fin;
  int verdict;
};
constexpr int kAccept = kVerdictAccept, kDrop = kVerdictDrop;

class FtpDataHead : public AnalyserTest {
 protected:
  void SetUp() override {
    AnalyserTest::SetUp();
    Send(zeltest::FrameFileRule(FileRule(RULES_FTP_FILE, 1, "exe")));
    ResetStreams();
    FtpAnalyser().Reset();
  }
  void TearDown() override {
    ResetStreams();
    FtpAnalyser().Reset();
    AnalyserTest::TearDown();
  }
  // A control connection from `ctl`, its passive mode announced.
  void Open(uint16_t ctl = kCtl) {
    at_[ctl] = {0, 0};
    JudgePacket(TcpPacketAt(kC, kS, ctl, 21, kSyn, 99));
    JudgePacket(TcpPacketAt(kS, kC, 21, ctl, kSyn | kAck, 499, "", 100));
    ASSERT_EQ(Control(1, "227 Entering Passive Mode (192,168,1,20,19,137)\r\n", ctl), kAccept);
  }
  // A passive store of `name` announced and its data connection opened.
  void Store(const std::string& name) {
    Open();
    ASSERT_EQ(Control(0, "STOR " + name + "\r\n"), kAccept);
    JudgePacket(TcpPacketAt(kC, kS, kClientData, kDataPort, kSyn, 999));
    JudgePacket(TcpPacketAt(kS, kC, kDataPort, kClientData, kSyn | kAck, 4999, "", 1000));
  }
  // A line on the control connection from `ctl`, each side's bytes in order.
  int Control(int side, const std::string& text, uint16_t ctl = kCtl) {
    uint32_t& at = at_[ctl][side];
    int v = side == 0 ? JudgePacket(TcpPacketAt(kC, kS, ctl, 21, kAck | kPsh, 100 + at, text, 500))
                      : JudgePacket(TcpPacketAt(kS, kC, 21, ctl, kAck | kPsh, 500 + at, text, 100));
    at += static_cast<uint32_t>(text.size());
    return v;
  }
  int Data(const std::string& file, const Segment& s) {
    uint8_t flags = static_cast<uint8_t>(kAck | kPsh | (s.fin ? kFin : 0));
    return JudgePacket(
        TcpPacketAt(kC, kS, kClientData, kDataPort, flags, 1000 + s.at, file.substr(s.at, s.len), 5000));
  }

 private:
  std::map<uint16_t, std::array<uint32_t, 2>> at_;
};

TEST_F(FtpDataHead, HeadIsGatheredByOffsetAndShortSegmentsAreHeldBack) {
  const std::string mxf = File(kMxfHead, 300);
  const std::string small_mxf = File(kMxfHead, 50);
  const std::string fake = File("MZ\x90", 300);  // an executable named .mxf
  const std::string small_fake = File("MZ\x90", 50);
  struct Case {
    const char* what;
    std::string name, file;
    std::vector<Segment> segments;
    bool passed;       // the file's decision entry
    int64_t end_size;  // its end entry's size; -1 none
  } cases[] = {
      // Settled once its head passed, the rest may go by in the kernel
      // unread: no end entry.
      {"head in one segment", "clip.mxf", mxf,
       {{0, 300, false, kAccept}, {300, 0, true, kAccept}}, true, -1},
      // Text is read to the end, and so is the hash.
      {"text read to its FIN", "note.txt", File("plain text ", 300),
       {{0, 200, false, kAccept}, {200, 100, false, kAccept}, {300, 0, true, kAccept}}, true, 300},
      // A head cut short is held back; the sender's retransmission brings what follows.
      {"cut at 1", "clip.mxf", mxf,
       {{0, 1, false, kDrop}, {0, 300, true, kAccept}}, true, 300},
      {"cut at 40", "clip.mxf", mxf,
       {{0, 40, false, kDrop}, {0, 40, false, kAccept}, {40, 260, true, kAccept}}, true, 300},
      {"cut at 99", "clip.mxf", mxf,
       {{0, 99, false, kDrop}, {0, 100, false, kAccept}, {100, 200, true, kAccept}}, true, -1},
      {"50 bytes, FIN in the segment", "clip.mxf", small_mxf, {{0, 50, true, kAccept}}, true, 50},
      // The FIN right after held bytes ends the file with them.
      {"50 bytes, FIN apart, sent again", "clip.mxf", small_mxf,
       {{0, 50, false, kDrop}, {50, 0, true, kAccept}, {0, 50, true, kAccept}}, true, 50},
      {"executable as .mxf in several segments", "clip.mxf", fake,
       {{0, 2, false, kDrop}, {0, 60, false, kDrop}, {0, 200, false, kDrop}, {0, 300, true, kDrop}},
       false, -1},
      {"50-byte executable as .mxf, FIN apart", "clip.mxf", small_fake,
       {{0, 50, false, kDrop}, {50, 0, true, kDrop}, {0, 50, true, kDrop}}, false, -1},
      // Judged on one byte when the sender has no more; judged again once whole.
      {"executable as .bin, head completed later", "tool.bin", File("MZ\x90", 300),
       {{0, 1, false, kDrop}, {0, 1, false, kAccept}, {1, 299, false, kDrop}}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    size_t logged = FileLog().size(), ended = FileEnds().size();
    Store(c.name);
    for (size_t i = 0; i < c.segments.size(); ++i)
      EXPECT_EQ(Data(c.file, c.segments[i]), c.segments[i].verdict) << "segment " << i;
    std::vector<FileTransLog> log = FileLog(), ends = FileEnds();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logged));
    ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(ended));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().ftp_action, c.passed ? 0 : 1);
    if (!c.passed) {
      EXPECT_STREQ(log.front().log_content, "2");
    }
    ASSERT_EQ(ends.size(), c.end_size < 0 ? 0u : 1u);
    if (c.end_size >= 0) {
      const int64_t size = ends[0].file_size;  // the record is packed
      const int32_t hash = ends[0].hash_state;
      EXPECT_EQ(size, c.end_size);
      EXPECT_EQ(hash, HASH_WHOLE);
    }
    TearDown();
  }
  SetUp();
}

// Held bytes judged whole at their FIN: their retransmission must bring the
// same bytes.
TEST_F(FtpDataHead, RetransmissionOfBytesJudgedAtTheFinMustNotDiffer) {
  Store("clip.mxf");
  const std::string file = File(kMxfHead, 50);
  EXPECT_EQ(Data(file, {0, 50, false, kDrop}), kDrop);
  EXPECT_EQ(Data(file, {50, 0, true, kAccept}), kAccept);
  std::string other = "MZ" + file.substr(2);
  EXPECT_EQ(Data(other, {0, 50, true, kDrop}), kDrop);
}

// A REST before a transfer belongs to its control connection's session: its
// transfer never shows the head and is refused; another connection's is not.
TEST_F(FtpDataHead, RestartIsRefusedOnItsOwnConnectionOnly) {
  const uint16_t other = kCtl + 1;
  Open(kCtl);
  EXPECT_EQ(Control(0, "REST 100\r\n"), kAccept);
  Open(other);
  EXPECT_EQ(Control(0, "STOR other.mxf\r\n", other), kAccept);
  EXPECT_EQ(Control(0, "STOR clip.mxf\r\n"), kDrop);
  std::vector<FileTransLog> log = FileLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(Name(log.back()), "clip.mxf");
  EXPECT_EQ(log.back().ftp_action, 1);
}

}  // namespace
