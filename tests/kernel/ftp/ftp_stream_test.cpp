// The FTP analyser on connections read as byte streams: the same control
// conversation cut into segments every way must get the same decisions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyser_fixture.h"
#include "analyser.h"
#include "ftp_check.h"
#include "unjudged_policy.h"

using namespace analysertest;

namespace {

const uint32_t kC = Addr("192.168.0.10");
const uint32_t kS = Addr("192.168.1.20");
constexpr uint16_t kCtl = 40000;
constexpr uint16_t kData = 5001;  // what the replies below announce
const char k227[] = "227 Entering Passive Mode (192,168,1,20,19,137)\r\n";
const char k229[] = "229 Entering Extended Passive Mode (|||5001|)\r\n";
const std::string kMxfHead("\x06\x0e\x2b\x34\x02\x05\x01\x01 clip body", 18);

using Pieces = std::vector<std::string>;

Pieces Whole(const std::string& s) { return {s}; }
Pieces ByLine(const std::string& s) {
  Pieces out;
  for (size_t at = 0; at < s.size();) {
    size_t lf = s.find('\n', at);
    size_t end = lf == std::string::npos ? s.size() : lf + 1;
    out.push_back(s.substr(at, end - at));
    at = end;
  }
  return out;
}
Pieces ByteByByte(const std::string& s) {
  Pieces out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}
Pieces CutAt(const std::string& s, size_t k) { return {s.substr(0, k), s.substr(k)}; }

// One TCP connection as the pipeline hands it over: its state, and each
// direction's bytes in order.
class Connection {
 public:
  Connection(Ftp& ftp, uint32_t opener, uint32_t other, uint16_t opener_port, uint16_t other_port)
      : ftp_(ftp), state_(ftp.NewConnectionState()), a_(opener), b_(other), pa_(opener_port),
        pb_(other_port) {}
  // One segment of direction `side` (0 from the opener); `payload` may be
  // changed in place.
  Inspection Send(int side, std::string& payload, bool writable = true, uint8_t flags = 0) {
    unsigned char tcp[20] = {};
    tcp[13] = flags;
    Flow f;
    f.tcp = reinterpret_cast<const struct tcphdr*>(tcp);
    f.seq = seq_[side];
    f.saddr = side == 0 ? a_ : b_;
    f.daddr = side == 0 ? b_ : a_;
    f.sport = side == 0 ? pa_ : pb_;
    f.dport = side == 0 ? pb_ : pa_;
    f.conn = state_.get();
    f.side = side;
    if (writable) f.writable_payload = reinterpret_cast<unsigned char*>(payload.data());
    Inspection r = ftp_.Inspect(reinterpret_cast<const unsigned char*>(payload.data()),
                                static_cast<uint32_t>(payload.size()), f, RuleStore{});
    // As the pipeline's cursor: held bytes come again at the same place.
    if (!r.held) seq_[side] += static_cast<uint32_t>(payload.size());
    return r;
  }
  // The whole file in one segment with its FIN.
  Inspection SendFile(int side, std::string payload) { return Send(side, payload, true, kFinFlag); }
  static constexpr uint8_t kFinFlag = 0x01;
  // Every piece in turn; the answers in order.
  // `after`: the pieces as sent on (changed in place where refused so).
  std::vector<Inspection> SendAll(int side, Pieces pieces, Pieces* after = nullptr) {
    std::vector<Inspection> out;
    for (std::string& p : pieces) out.push_back(Send(side, p));
    if (after) *after = pieces;
    return out;
  }
  const ConnectionState& state() const { return *state_; }

 private:
  Ftp& ftp_;
  std::unique_ptr<ConnectionState> state_;
  uint32_t a_, b_;
  uint16_t pa_, pb_;
  uint32_t seq_[2] = {1000, 5000};
};

class FtpStreamTest : public AnalyserTest {
 protected:
  void SetUp() override {
    AnalyserTest::SetUp();
    Send(zeltest::FrameFileRule(FileRule(RULES_FTP_FILE, 1, "exe")));
  }
  void Fresh() {
    ftp_ = std::make_unique<Ftp>();
    control_ = std::make_unique<Connection>(*ftp_, kC, kS, kCtl, 21);
    ResetEventLogs();
    logged_ = FileLog().size();
  }
  // The file log since Fresh().
  std::vector<FileTransLog> NewLog() {
    auto log = FileLog();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logged_));
    return log;
  }
  Connection DataConnection() { return Connection(*ftp_, kC, kS, 40001, kData); }
  bool Announced() { return ftp_->IsDataConnection(kC, kS, 40001, kData); }

  std::unique_ptr<Ftp> ftp_ = std::make_unique<Ftp>();
  std::unique_ptr<Connection> control_;
  size_t logged_ = 0;
};

// Where the refusal of the last line falls: only the segment that completes
// it is refused, none before. A transfer command whole in that segment is
// rewritten so the server answers it; a cut one is dropped.
void ExpectOnlyLastRefused(const std::vector<Inspection>& got, int reason,
                           const Pieces& sent = {}, const std::string& line = "") {
  ASSERT_FALSE(got.empty());
  for (size_t i = 0; i + 1 < got.size(); ++i)
    EXPECT_NE(got[i].verdict, Verdict::Block) << "segment " << i;
  EXPECT_EQ(got.back().verdict, Verdict::Block);
  EXPECT_EQ(got.back().reason, reason);
  if (line.empty()) {
    EXPECT_FALSE(got.back().rewritten);
    return;
  }
  const std::string& last = sent.back();
  const size_t at = last.size() >= line.size() ? last.rfind(line.substr(4)) : std::string::npos;
  const bool whole = at != std::string::npos && at >= 4 && at - 4 + line.size() <= last.size();
  EXPECT_EQ(got.back().rewritten, whole);
  if (whole) {
    EXPECT_EQ(last.substr(at - 4, 4), kTransferRewrite);
  }
}

struct Layout {
  std::string name;
  std::function<Pieces(const std::string&)> cut;
};

std::vector<Layout> Layouts(size_t longest) {
  std::vector<Layout> out = {{"whole", Whole}, {"by line", ByLine}, {"byte by byte", ByteByByte}};
  for (size_t k = 1; k < longest; ++k)
    out.push_back({"cut at " + std::to_string(k), [k](const std::string& s) {
                     return k < s.size() ? CutAt(s, k) : Whole(s);
                   }});
  return out;
}

// A passive reply, then a type change and a store in one write of the
// client: each cut every way, in any case; the .exe is refused at the
// segment ending its line and logged once, the .mxf passes and its data too.
TEST_F(FtpStreamTest, StoreInEveryLayoutIsJudgedOnce) {
  const struct {
    const char* reply;
    const char* commands;
    bool refused;
  } cases[] = {
      {k227, "TYPE I\r\nSTOR x.exe\r\n", true},
      {k229, "type i\r\nstor x.exe\r\n", true},
      {k227, "NOOP\r\nType I\r\nStOr dir/x.EXE\r\n", true},
      {k229, "TYPE I\nSTOR x.exe\n", true},  // bare line feeds end lines too
      {k227, "TYPE I\r\nSTOR x.mxf\r\n", false},
      {k229, "type i\r\nstor x.mxf\r\n", false},
  };
  for (const auto& c : cases) {
    for (const Layout& l : Layouts(std::max(strlen(c.reply), strlen(c.commands)))) {
      SCOPED_TRACE(std::string(c.commands) + " / " + l.name);
      Fresh();
      for (const Inspection& r : control_->SendAll(1, l.cut(c.reply)))
        EXPECT_NE(r.verdict, Verdict::Block);
      ASSERT_TRUE(Announced());
      Pieces sent;
      std::vector<Inspection> got = control_->SendAll(0, l.cut(c.commands), &sent);
      EXPECT_EQ(control_->state().BufferedBytes(), 0u);
      auto log = NewLog();
      if (c.refused) {
        std::string commands = c.commands;
        const size_t end = commands.find_last_not_of("\r\n");
        const size_t start = commands.find_last_of('\n', end);
        ExpectOnlyLastRefused(got, PKT_FILE_TYPE, sent,
                              commands.substr(start + 1, end - start));
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].ftp_action, 1);
        continue;
      }
      EXPECT_EQ(got.back().verdict, Verdict::Pass);
      EXPECT_TRUE(log.empty());
      Connection data = DataConnection();
      EXPECT_EQ(data.SendFile(0, kMxfHead).verdict, Verdict::Pass);
      log = NewLog();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].ftp_action, 0);
      EXPECT_EQ(Name(log[0]), "x.mxf");
    }
  }
}

// Lines a segment cuts are held until their end comes, and no longer.
TEST_F(FtpStreamTest, CutLineIsHeldBoundedAndRefusedWhenTooLong) {
  Fresh();
  std::string start = "STOR ";
  EXPECT_EQ(control_->Send(0, start).verdict, Verdict::NoDecision);
  EXPECT_GE(control_->state().BufferedBytes(), 5u);

  // The longest line read whole: kFtpLineMax bytes with its CR LF.
  Fresh();
  std::string longest = "NOOP " + std::string(kFtpLineMax - 7, 'n') + "\r\n";
  for (const Inspection& r : control_->SendAll(0, ByLine(longest)))
    EXPECT_EQ(r.verdict, Verdict::NoDecision);
  std::string after = "NOOP\r\n";
  EXPECT_EQ(control_->Send(0, after).verdict, Verdict::NoDecision);

  // One byte more, in segments of 1000: refused where it outgrows the bound.
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "in one segment" : "in segments");
    Fresh();
    uint64_t malformed = ftp_->MalformedCount();
    std::string line = "STOR " + std::string(kFtpLineMax - 10, 'n') + ".exe\r\n";
    Pieces pieces = whole ? Whole(line) : Pieces{};
    for (size_t at = 0; !whole && at < line.size(); at += 1000) pieces.push_back(line.substr(at, 1000));
    std::vector<Inspection> got = control_->SendAll(0, pieces);
    ExpectOnlyLastRefused(got, PKT_STREAM_LIMIT);
    EXPECT_EQ(ftp_->MalformedCount(), malformed + 1);
    EXPECT_EQ(control_->state().BufferedBytes(), 0u);
    // Where the next line starts is lost with it: nothing more is read.
    std::string next = "\r\nSTOR y.exe\r\n";
    Inspection r = control_->Send(0, next);
    EXPECT_EQ(r.verdict, Verdict::Block);
    EXPECT_EQ(r.reason, PKT_STREAM_LIMIT);
  }
}

// A refused line refuses its whole segment, wherever it stands in it.
TEST_F(FtpStreamTest, RefusedLineAnywhereInTheSegmentDropsIt) {
  Send(zeltest::FrameFileRule(FileRule(RULES_FTP_CMD, 1, "", DIR_BOTH, "DELE")));
  const char* cases[] = {
      "dele old.mxf\r\n",
      "NOOP\r\ndele old.mxf\r\nNOOP\r\n",
      "CWD pub\r\nDeLe old.mxf\r\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Fresh();
    std::string seg = c;
    Inspection r = control_->Send(0, seg);
    EXPECT_EQ(r.verdict, Verdict::Block);
    EXPECT_EQ(r.reason, PKT_FTP_CMD);
  }
}

// Server replies: a multi-line reply is one reply, read at its first line;
// its other lines announce nothing and end nothing. The client cannot make a
// reply of its own to hide a command in.
TEST_F(FtpStreamTest, MultiLineRepliesAreOneReply) {
  Fresh();
  std::string replies = std::string(k227) + "227 (192,168,1,20,19,138)\r\n";
  for (const Inspection& r : control_->SendAll(1, ByLine(replies)))
    EXPECT_EQ(r.verdict, Verdict::NoDecision);
  ASSERT_EQ(ftp_->DataCount(), 2);
  std::string banner =
      "230-Welcome\r\n226 in the text\r\n227 (192,168,1,20,19,139)\r\n230 Logged in\r\n";
  for (const Layout& l : {Layout{"whole", Whole}, Layout{"byte by byte", ByteByByte}})
    for (const Inspection& r : control_->SendAll(1, l.cut(banner)))
      EXPECT_EQ(r.verdict, Verdict::NoDecision) << l.name;
  EXPECT_EQ(ftp_->DataCount(), 2);
  std::string done = "226-Transfer complete.\r\n226 Bye.\r\n";
  control_->SendAll(1, Whole(done));
  EXPECT_EQ(ftp_->DataCount(), 1);  // one reply ends one transfer

  Fresh();
  control_->SendAll(1, Whole(k227));
  std::string trick = "226-x\r\nSTOR x.exe\r\n226 y\r\n";
  Pieces sent;
  std::vector<Inspection> got = control_->SendAll(0, Whole(trick), &sent);
  ExpectOnlyLastRefused(got, PKT_FILE_TYPE, sent, "STOR x.exe");
}

// AUTH is refused by rewriting it where it stands in its segment; one a
// segment cut cannot be rewritten and is dropped, and so is a segment ending
// a cut line that must be dropped; a refused store whole in it is rewritten too.
TEST_F(FtpStreamTest, AuthIsRewrittenWhereverItStandsOrDroppedWhenCut) {
  const struct {
    Pieces pieces;
    Verdict last;
    bool rewritten;
    std::string last_after;
  } cases[] = {
      {{"AUTH TLS\r\n"}, Verdict::Block, true, "XAUT TLS\r\n"},
      {{"FEAT\r\nauth tls\r\n"}, Verdict::Block, true, "FEAT\r\nXAUT tls\r\n"},
      {{"FEAT\r\nAUTH SSL\r\nPBSZ 0\r\n"}, Verdict::Block, true, "FEAT\r\nXAUT SSL\r\nPBSZ 0\r\n"},
      {{"AU", "TH TLS\r\n"}, Verdict::Block, false, "TH TLS\r\n"},
      {{"AUTH TLS", "\r\n"}, Verdict::Block, false, "\r\n"},
      {{"AUTH TLS\r\nSTOR x.exe\r\n"}, Verdict::Block, true, "XAUT TLS\r\nXFIL x.exe\r\n"},
      {{"AUTH TLS\r\nSTOR x.e", "xe\r\n"}, Verdict::Block, false, "xe\r\n"},
      {{"AUTHOR x\r\n"}, Verdict::NoDecision, false, "AUTHOR x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    Fresh();
    control_->SendAll(1, Whole(k227));
    Inspection last;
    std::string seg;
    for (const std::string& p : c.pieces) {
      seg = p;
      last = control_->Send(0, seg);
    }
    EXPECT_EQ(last.verdict, c.last);
    EXPECT_EQ(last.rewritten, c.rewritten);
    EXPECT_EQ(seg, c.last_after);
  }
}

// Allowed, TLS passes: once a record starts a line, the direction is sealed
// and nothing after it is read as lines.
TEST_F(FtpStreamTest, AllowedTlsSealsTheDirection) {
  UnjudgedPolicy policy;
  policy.allow_ftp_tls = true;
  SetUnjudgedPolicy(policy);
  Fresh();
  control_->SendAll(1, Whole(k227));
  std::string auth = "AUTH TLS\r\n";
  EXPECT_EQ(control_->Send(0, auth).verdict, Verdict::Pass);
  // A record header cut is held like the start of a line, and read whole.
  std::string hello("\x16\x03\x01\x00\x05hello", 10);
  std::vector<Inspection> got = control_->SendAll(0, CutAt(hello, 3));
  EXPECT_EQ(got[0].verdict, Verdict::NoDecision);
  EXPECT_EQ(got[1].verdict, Verdict::Pass);
  EXPECT_EQ(got[1].reason, PKT_FTP_TLS);
  std::string sealed = "\x17\x03\x03\nSTOR x.exe\r\n";
  Inspection r = control_->Send(0, sealed);
  EXPECT_EQ(r.verdict, Verdict::Pass);
  EXPECT_EQ(r.reason, PKT_FTP_TLS);
  EXPECT_EQ(control_->state().BufferedBytes(), 0u);
  SetUnjudgedPolicy(UnjudgedPolicy{});
}

// A data connection is judged by its position in the stream: its head is its
// first bytes, not the first ones judged; it is never read as lines.
TEST_F(FtpStreamTest, DataHeadIsTheStreamsFirstBytes) {
  Fresh();
  control_->SendAll(1, Whole(k227));
  Connection data = DataConnection();
  // Bytes before the store is known pass unjudged, as before; the head they
  // held is not judged later in their place.
  std::string early("MZ\x90\x00", 4);
  EXPECT_EQ(data.Send(0, early).verdict, Verdict::Pass);
  std::string stor = "STOR clip.mxf\r\n";
  EXPECT_EQ(control_->Send(0, stor).verdict, Verdict::Pass);
  std::string rest = kMxfHead;
  Inspection r = data.Send(0, rest);
  EXPECT_EQ(r.verdict, Verdict::Block);
  EXPECT_EQ(r.reason, PKT_HEAD_UNSEEN);
  auto log = NewLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ftp_action, 1);
  EXPECT_STREQ(log[0].log_content, "2");
  EXPECT_EQ(data.Send(0, rest).verdict, Verdict::Block);
  EXPECT_EQ(NewLog().size(), 1u);

  // In order from its first byte: the head is judged and passes; a file
  // beginning like a command or AUTH is data, left as it is.
  Fresh();
  control_->SendAll(1, Whole(k227));
  Connection upload = DataConnection();
  std::string text = "AUTH TLS\r\nSTOR x.exe\r\n";
  std::string note = "STOR note.txt\r\n";
  EXPECT_EQ(control_->Send(0, note).verdict, Verdict::Pass);
  r = upload.Send(0, text, true, Connection::kFinFlag);
  EXPECT_EQ(r.verdict, Verdict::Pass);
  EXPECT_FALSE(r.rewritten);
  EXPECT_EQ(text, "AUTH TLS\r\nSTOR x.exe\r\n");
  std::string done = "226 Transfer complete.\r\n";
  control_->Send(1, done);
  EXPECT_FALSE(Announced());
  std::string late = "STOR x.exe\r\n";
  EXPECT_EQ(upload.Send(0, late).verdict, Verdict::NoDecision);
}

}  // namespace

// Another control connection between the same hosts announcing this one's
// port as its data port does not turn this one's commands into data, whether
// this one was open before or opens after from that port.
TEST_F(FtpStreamTest, ControlConnectionIsNotTakenForAnAnnouncedDataConnection) {
  for (bool open_first : {true, false}) {
    SCOPED_TRACE(open_first ? "open before" : "opened after");
    Fresh();
    std::string empty;
    if (open_first) control_->Send(0, empty);  // its opening
    Connection other(*ftp_, kC, kS, 40002, 21);
    std::string port = "PORT 192,168,0,10,156,64\r\n";  // 40000, the first one's port
    EXPECT_EQ(other.Send(0, port).verdict, Verdict::NoDecision);
    ASSERT_TRUE(ftp_->IsDataConnection(kC, kS, kCtl, 21));
    control_->SendAll(1, Whole(k227));
    std::string stor = "stor x.exe\r\n";
    Inspection r = control_->Send(0, stor);
    EXPECT_EQ(r.verdict, Verdict::Block);
    EXPECT_EQ(r.reason, PKT_FILE_TYPE);
  }
}
