// The SMB analyser on a connection's byte stream: every transfer is judged
// the same however its messages are cut into segments, joined with others
// or preceded by session keep-alives.
#include <functional>

#include "smb_fixture.h"
#include "smb_stream.h"

namespace smbtest {
namespace {

// One message of a transfer and the way it travels.
struct Message {
  // True for client to server; Feed picks addresses, ports and stream side from it.
  bool up;
  std::string bytes;
};
using Layout = std::function<std::vector<std::string>(const std::string& message, bool up)>;

// The explicit length keeps the three zero bytes; built from the literal alone, the string would
// end after 0x85.
const std::string kKeepAlive("\x85\x00\x00\x00", 4);

std::vector<std::string> Whole(const std::string& m, bool) { return {m}; }
std::vector<std::string> KeepAliveFirst(const std::string& m, bool) { return {kKeepAlive + m}; }
std::vector<std::string> FirstForty(const std::string& m, bool) {
  // A message of 40 bytes or fewer stays whole: substr(40) would give an empty piece at exactly 40
  // and throw below that.
  if (m.size() <= 40) return {m};
  return {m.substr(0, 40), m.substr(40)};
}
std::vector<std::string> ByteAtATime(const std::string& m, bool) {
  std::vector<std::string> out;
  for (char c : m) out.emplace_back(1, c);
  return out;
}
// The last bytes (a create's name, a write's data) in a segment of their own.
std::vector<std::string> TailApart(const std::string& m, bool) {
  // A 100-byte message is cut at 91, leaving nine bytes for the second segment; one of 20 bytes or
  // fewer is halved, so 20 gives 10 and 10.
  size_t cut = m.size() > 20 ? m.size() - 9 : m.size() / 2;
  return {m.substr(0, cut), m.substr(cut)};
}

// Plays both ends of a single connection. stream_ and seq_ carry over from one call to the next
// within a test, so the order of calls is the order of bytes on the wire.
class SmbStreamTest : public SmbTest {
 protected:
  // Feeds the messages in order, each cut by the layout; true when any
  // segment of them was refused.
  bool Refused(const std::vector<Message>& messages, const Layout& layout) {
    bool refused = false;
    // Feeding goes on after a refusal, because |= does not short-circuit; the stream and its
    // sequence numbers thus stay in step for the next transfer.
    for (const Message& m : messages)
      for (const std::string& piece : layout(m.bytes, m.up)) refused |= Feed(piece, m.up);
    return refused;
  }
  // Hands one segment to the analyser as the next bytes of its direction. Only a Block verdict
  // gives true; a pass and no decision both give false.
  bool Feed(const std::string& piece, bool up) {
    Flow f;
    f.saddr = up ? kClient : kServer;
    f.daddr = up ? kServer : kClient;
    f.sport = up ? 50000 : 445;
    f.dport = up ? 445 : 50000;
    f.conn = &stream_;
    f.side = up ? 0 : 1;
    // The segment carries the number of its first byte, so it is taken before the counter moves
    // on.
    f.seq = seq_[f.side];
    seq_[f.side] += static_cast<uint32_t>(piece.size());
    RuleStoreReader rules;
    Inspection r = Analyser().Inspect(reinterpret_cast<const unsigned char*>(piece.data()),
                                      static_cast<uint32_t>(piece.size()), f, *rules);
    return r.verdict == Verdict::Block;
  }

  SmbStream stream_;
  uint32_t seq_[2] = {1, 1};
};

// The response must come before the write: it carries the fid that the write and the close then
// name.
std::vector<Message> Upload1(const std::string& name, const std::string& data, uint16_t fid) {
  Ids1 id;
  id.mid = fid;
  return {{true, Create1(id, name)},
          {false, Create1Response(id, fid)},
          {true, Write1(id, fid, 0, data)},
          {true, Close1(id, fid)}};
}
// The response reuses the create's mid, and each later request takes the next: n = 7 gives 70 for
// the create, 71 for the write and 72 for the close. Tests take the write as element 2.
std::vector<Message> Upload2(const std::string& name, const std::string& data, uint8_t n) {
  Ids2 id;
  id.mid = n * 10u;
  std::vector<Message> out{{true, Create2(id, name)}};
  out.push_back({false, Create2Response(id, FileId(n))});
  ++id.mid;
  out.push_back({true, Write2(id, FileId(n), 0, data)});
  ++id.mid;
  out.push_back({true, Close2(id, FileId(n))});
  return out;
}
// The data travels in the server's read response, which shares its mid with the read request. No
// close follows, so callers need a fresh n for each transfer on the same stream.
std::vector<Message> Download2(const std::string& name, const std::string& data, uint8_t n) {
  Ids2 id;
  id.mid = n * 10u;
  std::vector<Message> out{{true, Create2(id, name, 0x120089)}};
  out.push_back({false, Create2Response(id, FileId(n))});
  ++id.mid;
  out.push_back({true, Read2(id, FileId(n), 0)});
  out.push_back({false, Read2Response(id, data)});
  return out;
}

struct NamedLayout {
  const char* name;
  Layout layout;
};

TEST_F(SmbStreamTest, TransfersJudgedAlikeInEveryLayout) {
  const std::string clip = kMxfHead + std::string(3000, 'c');
  const std::string exe = kExeHead + std::string(3000, 'x');
  // Each message is preceded by a harmless one in the same segment.
  Ids2 other2;
  // Mid 900 and file id 99 stay clear of the transfers below, whose n reaches at most 6 + 80 = 86
  // and whose mids therefore end at 861.
  other2.mid = 900;
  const std::string before = Close2(other2, FileId(99));
  const NamedLayout layouts[] = {
      {"whole", Whole},
      {"keep-alive first", KeepAliveFirst},
      {"first 40 bytes apart", FirstForty},
      {"byte at a time", ByteAtATime},
      {"tail apart", TailApart},
      {"two messages in one segment",
       [&](const std::string& m, bool up) {
         // The extra message is a client request, so server messages go through unchanged.
         return std::vector<std::string>{up ? before + m : m};
       }},
  };
  // All layouts share one stream, so ids must not repeat: n runs from 1 to 6, and the steps of 20
  // (SMB2) and 100 (SMB1) keep the cases' ranges apart.
  uint8_t n = 1;
  for (const NamedLayout& l : layouts) {
    SCOPED_TRACE(l.name);
    struct Case {
      const char* what;
      std::vector<Message> messages;
      bool refused;
    };
    // "By name" pairs a refused extension with clip data, and "renamed" pairs a clip's extension
    // with an executable's head, so each refusal has one cause.
    const Case cases[] = {
        {"smb1 clip", Upload1("clip.mxf", clip, static_cast<uint16_t>(100 + n)), false},
        {"smb1 exe by name", Upload1("tool.exe", clip, static_cast<uint16_t>(200 + n)), true},
        {"smb1 exe renamed", Upload1("tool.mxf", exe, static_cast<uint16_t>(300 + n)), true},
        {"smb2 clip", Upload2("clip.mxf", clip, n), false},
        {"smb2 exe by name", Upload2("tool.exe", clip, static_cast<uint8_t>(n + 20)), true},
        {"smb2 exe renamed", Upload2("tool.mxf", exe, static_cast<uint8_t>(n + 40)), true},
        {"smb2 clip down", Download2("clip.mxf", clip, static_cast<uint8_t>(n + 60)), false},
        {"smb2 exe renamed down", Download2("tool.mxf", exe, static_cast<uint8_t>(n + 80)), true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Refused(c.messages, l.layout), c.refused);
    }
    ++n;
  }
}

TEST_F(SmbStreamTest, IllegalTextDeepInAWriteIsRefusedWhereItArrives) {
  std::string text(200 * 1024, 'a');
  // Overwrites two bytes in place, so the text keeps its length and the pair starts at offset
  // 153600.
  text.replace(150 * 1024, 2, "\x81\x20");
  auto messages = Upload2("notes.txt", text, 7);
  // The write travels in segments of 1448 bytes; the one carrying the
  // illegal pair is refused, none before it.
  const std::string write = messages[2].bytes;
  EXPECT_FALSE(Refused({messages[0], messages[1]}, Whole));
  size_t refused_at = std::string::npos;
  // Feed stands first in the condition so that every segment is sent, even after a refusal; only
  // the first refused offset is kept.
  for (size_t at = 0; at < write.size(); at += 1448)
    if (Feed(write.substr(at, 1448), true) && refused_at == std::string::npos) refused_at = at;
  // The data ends the message, so the size difference is the length of what precedes it. Were that
  // 100 bytes, the pair would start at 153700, inside the segment covering 153488 to 154935.
  const size_t illegal = write.size() - text.size() + 150 * 1024;
  ASSERT_NE(refused_at, std::string::npos);
  EXPECT_LE(refused_at, illegal);
  EXPECT_GT(refused_at + 1448, illegal);
}

TEST_F(SmbStreamTest, DataOfAJudgedMessageIsOfferedToTheKernel) {
  auto messages = Upload2("clip.mxf", kMxfHead + std::string(60000, 'c'), 8);
  EXPECT_FALSE(Refused({messages[0], messages[1]}, Whole));
  const std::string write = messages[2].bytes;
  Flow f;
  f.saddr = kClient;
  f.daddr = kServer;
  f.conn = &stream_;
  f.seq = seq_[0];
  RuleStoreReader rules;
  // Only the first 1448 bytes are shown to the analyser, yet the window it offers must reach the
  // end of the whole write.
  Inspection r = Analyser().Inspect(reinterpret_cast<const unsigned char*>(write.data()), 1448, f,
                                    *rules);
  EXPECT_NE(r.verdict, Verdict::Block);
  ASSERT_TRUE(r.window);
  EXPECT_EQ(r.pass_until, seq_[0] + write.size());
  // What the kernel passed is accounted for; the next message is read.
  f.seq = seq_[0] + static_cast<uint32_t>(write.size());
  // The bytes of the write that were never inspected; seq_ is not advanced here, so both numbers
  // are worked out by hand.
  f.unseen = static_cast<uint32_t>(write.size()) - 1448;
  Ids2 id;
  id.mid = 900;
  const std::string create = Create2(id, "tool.exe");
  r = Analyser().Inspect(reinterpret_cast<const unsigned char*>(create.data()),
                         static_cast<uint32_t>(create.size()), f, *rules);
  // The refusal by name shows that the create was read as a new message and not as more of the
  // write's data.
  EXPECT_EQ(r.verdict, Verdict::Block);
}

TEST_F(SmbStreamTest, ANameLongerThanAMessageMayHoldIsRefused) {
  Ids2 id;
  // The .mxf ending passes in the tests above, which leaves the length as the ground for refusal.
  std::string huge = Create2(id, std::string(70000, 'n') + ".mxf");
  EXPECT_TRUE(Feed(huge, true));
}

}  // namespace
}  // namespace smbtest
