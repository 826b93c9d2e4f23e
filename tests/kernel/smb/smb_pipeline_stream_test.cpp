// Whole packets of an SMB connection through the pipeline: what reaches the
// analyser is the stream the server will read.
#include "counters.h"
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

// SMB3 multichannel: a file opened on one connection and written on another
// bound to the same session is judged on the second.
TEST_F(SmbPipelineStream, AFileOpenedOnOneConnectionIsJudgedOnAnother) {
  Ids2 id;
  const std::string file = FileId(7);
  const std::string create = Create2(id, "clip.mxf");
  ASSERT_EQ(Up(0, create), kVerdictAccept);
  ASSERT_EQ(Down(0, Create2Response(id, file)), kVerdictAccept);
  JudgePacket(TcpPacketAt(kC, kS, 50009, 445, kSyn, 8999));
  JudgePacket(TcpPacketAt(kS, kC, 445, 50009, kSyn | kAck, 9999, "", 9000));
  ++id.mid;
  EXPECT_EQ(JudgePacket(TcpPacketAt(kC, kS, 50009, 445, kAck | kPsh, 9000,
                                    Write2(id, file, 0, kExeHead), 10000)),
            kVerdictDrop);
  // Refused for the file: its first connection's next write is refused too.
  ++id.mid;
  EXPECT_EQ(Up(static_cast<uint32_t>(create.size()), Write2(id, file, 0, kMxfHead)), kVerdictDrop);
}

// A sealed session's file decision is made (and logged) once per connection,
// however many other sealed connections the thread sees meanwhile.
TEST_F(SmbPipelineStream, ASealedConnectionIsLoggedOnce) {
  auto decisions = [] {
    return EngineCounterValues().file_decisions[FILE_PROTO_SMB][FILE_HEAD_BLOCKED].load();
  };
  const uint64_t before = decisions();
  const std::string sealed = NetBIOS(std::string("\xfdSMB", 4) + std::string(48, '\x5a'));
  EXPECT_EQ(Up(0, sealed), kVerdictDrop);
  for (uint16_t port = 51000; port < 51100; ++port)
    JudgePacket(TcpPacketAt(kC, kS, port, 445, kAck | kPsh, 1000, sealed, 5000));
  EXPECT_EQ(Up(static_cast<uint32_t>(sealed.size()), sealed), kVerdictDrop);
  EXPECT_EQ(decisions() - before, 101u);
}

// A SYN-ACK after the connection's data: only one answering a SYN sent after
// them (the ports used again) begins the streams anew. Any other, e.g. one
// forged with the server's address, must not wipe the refused bytes: an
// allowed create in their place stays refused.
TEST_F(SmbPipelineStream, ASynAckAfterTheDataRestartsOnlyANewConnection) {
  struct Case {
    const char* what;
    bool new_syn;          // the client's SYN (ISN 2999) first
    uint32_t seq, ack;     // the SYN-ACK's
    int synack_verdict;
    bool restarted;
  };
  const Case cases[] = {
      {"forged, the client's ISN", false, 8999, 1000, kVerdictDrop, false},
      {"forged, another ack", false, 8999, 1234, kVerdictDrop, false},
      {"the opening one repeated", false, 4999, 1000, kVerdictAccept, false},
      {"answering a SYN it does not ack", true, 8999, 1000, kVerdictDrop, false},
      {"answering a new SYN", true, 8999, 3000, kVerdictAccept, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnInit();
    JudgePacket(TcpPacketAt(kC, kS, 50001, 445, kSyn, 999));
    JudgePacket(TcpPacketAt(kS, kC, 445, 50001, kSyn | kAck, 4999, "", 1000));
    Ids2 id;
    const std::string exe = Create2(id, "tool.exe");
    std::string mxf = Create2(id, "clip.mxf");
    mxf.resize(exe.size(), '\0');
    ASSERT_EQ(Up(0, exe), kVerdictDrop);
    if (c.new_syn) JudgePacket(TcpPacketAt(kC, kS, 50001, 445, kSyn, 2999));
    EXPECT_EQ(JudgePacket(TcpPacketAt(kS, kC, 445, 50001, kSyn | kAck, c.seq, "", c.ack)),
              c.synack_verdict);
    if (c.restarted) {
      EXPECT_EQ(Up(2000, mxf), kVerdictAccept);  // the new connection's first bytes
    } else {
      EXPECT_EQ(Up(0, mxf), kVerdictDrop);
    }
  }
  // Before any data a SYN-ACK (one sent again with another number) restarts them.
  UnInit();
  JudgePacket(TcpPacketAt(kC, kS, 50001, 445, kSyn, 999));
  JudgePacket(TcpPacketAt(kS, kC, 445, 50001, kSyn | kAck, 4999, "", 1000));
  EXPECT_EQ(JudgePacket(TcpPacketAt(kS, kC, 445, 50001, kSyn | kAck, 5999, "", 1000)),
            kVerdictAccept);
  Ids2 id;
  EXPECT_EQ(Up(0, Create2(id, "clip.mxf")), kVerdictAccept);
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
