// Whole packets of an SMB connection through the pipeline: what reaches the
// analyser is the stream the server will read.
#include "judge_packet.h"
#include "main_k.h"
#include "rules_check.h"
#include "smb_fixture.h"

namespace smbtest {
namespace {

using zeltest::Fragment;
using zeltest::JudgePacket;
using zeltest::kAck;
using zeltest::kPsh;
using zeltest::kSyn;
using zeltest::TcpPacketAt;

const char* const kC = "192.168.0.10";
const char* const kS = "192.168.1.20";

class SmbPipelineStream : public SmbTest {
 protected:
  void SetUp() override {
    SmbTest::SetUp();
    UnInit();
    JudgePacket(TcpPacketAt(kC, kS, 50001, 445, kSyn, 999));
    JudgePacket(TcpPacketAt(kS, kC, 445, 50001, kSyn | kAck, 4999, "", 1000));
  }
  void TearDown() override {
    UnInit();
    SmbTest::TearDown();
  }
  // Client bytes at stream offset `at` (0 is the first byte).
  int Up(uint32_t at, const std::string& bytes) {
    return JudgePacket(TcpPacketAt(kC, kS, 50001, 445, kAck | kPsh, 1000 + at, bytes, 5000));
  }
  int Down(uint32_t at, const std::string& bytes) {
    return JudgePacket(TcpPacketAt(kS, kC, 445, 50001, kAck | kPsh, 5000 + at, bytes, 1000));
  }
};

TEST_F(SmbPipelineStream, ASegmentBeyondTheNextByteWaitsForWhatCameBefore) {
  Ids2 id;
  const std::string create = Create2(id, "tool.exe");
  const uint32_t cut = 40;
  // The name's part first: out of order, dropped; the sender sends it again.
  EXPECT_EQ(Up(cut, create.substr(cut)), kVerdictDrop);
  EXPECT_EQ(Up(0, create.substr(0, cut)), kVerdictAccept);
  EXPECT_EQ(Up(cut, create.substr(cut)), kVerdictDrop);  // now judged: an .exe
  EXPECT_EQ(FileLog().size(), 1u);
}

TEST_F(SmbPipelineStream, RetransmissionsAreComparedWithWhatWasJudged) {
  Ids2 id;
  const std::string create = Create2(id, "clip.mxf");
  EXPECT_EQ(Up(0, create), kVerdictAccept);
  EXPECT_EQ(Up(0, create), kVerdictAccept);  // lost beyond the gateway, sent again
  std::string changed = Create2(id, "tool.exe");
  changed.resize(create.size());
  EXPECT_EQ(Up(0, changed), kVerdictDrop);
}

TEST_F(SmbPipelineStream, ARefusedSegmentsBytesNeverPass) {
  Ids2 id;
  const std::string create = Create2(id, "tool.exe");
  EXPECT_EQ(Up(0, create), kVerdictDrop);
  // The same bytes again, or others in their place, are refused.
  EXPECT_EQ(Up(0, create), kVerdictDrop);
  std::string other = Create2(id, "clip.mxf");
  other.resize(create.size(), '\0');
  EXPECT_EQ(Up(0, other), kVerdictDrop);
}

TEST_F(SmbPipelineStream, AKeepAliveBeforeTheMessageHidesNothing) {
  Ids2 id;
  EXPECT_EQ(Up(0, std::string("\x85\0\0\0", 4) + Create2(id, "tool.exe")), kVerdictDrop);
}

TEST_F(SmbPipelineStream, TcpFragmentsAreRefused) {
  Ids2 id;
  const std::string packet = TcpPacketAt(kC, kS, 50001, 445, kAck | kPsh, 1000, Create2(id, "clip.mxf"), 5000);
  EXPECT_EQ(JudgePacket(Fragment(packet, 0, true)), kVerdictDrop);
  EXPECT_EQ(JudgePacket(Fragment(packet, 64, false)), kVerdictDrop);
  EXPECT_EQ(JudgePacket(Fragment(zeltest::TcpPacket(kC, kS, 40000, 8080, kAck, "web"), 0, true)),
            kVerdictDrop);
}

// On a port no rule names, SMB is known by its content: a first segment too
// short to tell is held back until the sender sends it with what follows.
TEST_F(SmbPipelineStream, AShortFirstSegmentOnAnotherPortIsHeldBack) {
  JudgePacket(TcpPacketAt(kC, kS, 50002, 8445, kSyn, 1999));
  JudgePacket(TcpPacketAt(kS, kC, 8445, 50002, kSyn | kAck, 6999, "", 2000));
  Ids2 id;
  const std::string create = Create2(id, "tool.exe");
  auto up = [&](uint32_t at, const std::string& bytes) {
    return JudgePacket(TcpPacketAt(kC, kS, 50002, 8445, kAck | kPsh, 2000 + at, bytes, 7000));
  };
  EXPECT_EQ(up(0, create.substr(0, 4)), kVerdictDrop);
  EXPECT_EQ(up(0, create), kVerdictDrop);  // sent again whole: an .exe
  EXPECT_EQ(FileLog().size(), 1u);
  // Another protocol's short first message goes on.
  JudgePacket(TcpPacketAt(kC, kS, 50003, 8445, kSyn, 2999));
  JudgePacket(TcpPacketAt(kS, kC, 8445, 50003, kSyn | kAck, 7999, "", 3000));
  EXPECT_EQ(JudgePacket(TcpPacketAt(kC, kS, 50003, 8445, kAck | kPsh, 3000, "PING\r\n", 8000)),
            kVerdictAccept);
}

}  // namespace
}  // namespace smbtest
