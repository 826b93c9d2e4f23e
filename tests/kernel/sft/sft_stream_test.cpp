// SFT messages in a connection's byte stream: whatever the segments, the
// same messages are read and the same files refused as when each message
// came whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analyser_fixture.h"
#include "fileformat_check.h"
#include "sft_check.h"
#include "sft_messages.h"
#include "sft_stream.h"
#include "sft_stream_run.h"

using namespace analysertest;
using namespace sftgen;
using sftrun::Outcome;
using sftrun::Segment;

namespace {

const uint32_t kA = Addr("10.1.1.9");  // requester host
const uint32_t kB = Addr("10.1.1.5");  // peer host

// Seeded, so a given size and seed yield the same text on each run. The letters are all lowercase,
// so the filler can contain neither the "SFT" magic nor an "MZ" signature by chance.
std::string Filler(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}
// The explicit length 8 keeps the zero bytes that a plain C string would stop at. With the filler
// the content is 3008 bytes, as is kMxf, which is why a file made of one after the other is
// expected to end at 6016 below.
const std::string kMz = std::string("MZ\x90\x00\x03\x00\x00\x00", 8) + Filler(3000, 1);
const std::string kMxf = std::string("\x06\x0e\x2b\x34\x02\x05\x01\x01", 8) + Filler(3000, 2);

// ---- Parsing apart from framing ----------------------------------------------------------

std::string Fields(uint32_t fid, const std::string& name, const std::string& src, bool ext) {
  // The last of the two flag bytes says whether 32 more bytes follow. The fields therefore end
  // right after the flags when `ext` is false and 32 bytes later when it is true.
  return U32(fid) + U32(0) + Text(name) + Text(src) + Text("dst") + U64(0) + U64(0) + U32(5) +
         std::string(1, '\0') + std::string(1, ext ? 1 : 0) + (ext ? std::string(32, 'x') : "");
}

// For every cut of a body the scan either needs bytes beyond the cut or gives
// the answer it gives on the whole body, and that answer is the parse's.
TEST(SftFieldsScan, AgreesWithTheParseWhereverTheBodyIsCut) {
  // The "data!" tail sits behind complete fields, so a scan that reported the body's length
  // instead of the fields' end would be caught. The 0xffffffff name length checks that a huge
  // length is handled without wrapping round.
  const struct {
    const char* what;
    std::string body;
    uint32_t max;
  } cases[] = {
      {"plain", Fields(1, "clip.mxf", "src", false) + "data!", kSftMaxFields},
      {"extension block", Fields(2, "clip.mxf", "src", true) + "data!", kSftMaxFields},
      {"no data", Fields(3, "a", "", false), kSftMaxFields},
      {"name longer than the body", U32(1) + U32(0) + U32(0xffffffff) + "abc", kSftMaxFields},
      {"ends in the fixed fields", Fields(4, "a.mxf", "s", false).substr(0, 40), kSftMaxFields},
      {"extension block cut", Fields(5, "a.mxf", "s", true).substr(0, 70), kSftMaxFields},
      {"fields beyond the bound", Fields(6, "a.mxf", std::string(300, 's'), false), 200},
      {"bound at the fields' end", Fields(7, "a.mxf", "s", false), 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* body = reinterpret_cast<const unsigned char*>(c.body.data());
    uint32_t len = uint32_t(c.body.size());
    // With `have` equal to `len` the scan has the whole body before it, so its answer here is the
    // reference for each shorter prefix below.
    SftFieldsScan whole = SFT_ScanUpDownFields(body, len, len, c.max);
    SFTUpDownPacket pkt;
    bool parses = SFT_AnalyseUpDownPacket(body, len, &pkt) == 0;
    if (whole.status == SftFieldsScan::kComplete) {
      ASSERT_TRUE(parses);
      // `pkt.data` points just past the fields, so its distance from the body's start is the field
      // length the scan must have found by itself.
      EXPECT_EQ(whole.length, uint32_t(pkt.data - body));
    } else if (whole.status == SftFieldsScan::kMalformed) {
      EXPECT_FALSE(parses);
    } else {
      ASSERT_EQ(whole.status, SftFieldsScan::kTooLong);
      // If the parse succeeds, the fields it measured must really exceed the bound. If it fails
      // there is no field length to compare, and `len + 1` stands in, which demands a body at
      // least as long as the bound.
      EXPECT_GT(parses ? uint32_t(pkt.data - body) : len + 1, c.max);
    }
    // Prefixes run from no bytes at all to one byte short of the body; the full length was covered
    // above.
    for (uint32_t have = 0; have < len; ++have) {
      SftFieldsScan cut = SFT_ScanUpDownFields(body, have, len, c.max);
      if (cut.status == SftFieldsScan::kNeedMore) {
        // The length asked for must lie beyond what is already there, or a caller waiting for it
        // would make no progress. It must also stay within the body, or the caller would wait for
        // bytes that belong to the next message.
        EXPECT_GT(cut.length, have);
        EXPECT_LE(cut.length, len);
      } else {
        // An answer given early is final: status and length must already be those of the whole
        // body, whatever bytes come later.
        EXPECT_EQ(cut.status, whole.status) << have;
        EXPECT_EQ(cut.length, whole.length) << have;
      }
    }
  }
}

// ---- The framing alone -----------------------------------------------------------------------

// Writes down what the framing hands on: headers, messages, and each
// chunk's data joined with its file offset ('.' at the chunk's end), so that
// traces compare across layouts.
class Trace final : public SftReader {
 public:
  void Began(const SFTHead& h) override {
    // Clears a chunk left open by the previous message, so that data of this message start a token
    // of their own instead of being joined to the old one.
    in_chunk_ = false;
    Add("B" + std::to_string(h.cmd) + "/" + std::to_string(h.sub_cmd));
  }
  Inspection Message(const SFTHead&, const unsigned char* body, uint32_t len) override {
    Add("M" + std::string(reinterpret_cast<const char*>(body), len));
    return {};
  }
  // Data may arrive in any number of pieces, and the trace must not show how many. A chunk at
  // offset 0 handed on as "01" and then "23" gives "D0:", "D0:01" and finally "D0:0123.", the same
  // token as when it comes in one piece.
  Inspection Data(const SftChunk& c, const unsigned char* d, uint32_t len) override {
    if (!in_chunk_) Add("D" + std::to_string(c.offset) + ":");
    // Stays set until the piece that ends the chunk, so the offset is written for the first piece
    // and the following ones are appended to the same token.
    in_chunk_ = !c.ends;
    tokens_.back() += std::string(reinterpret_cast<const char*>(d), len);
    if (c.ends) tokens_.back() += ".";
    return {};
  }
  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  void Add(std::string t) { tokens_.push_back(std::move(t)); }
  std::vector<std::string> tokens_;
  bool in_chunk_ = false;
};

// Feeds the stream to a fresh framing, split at `cuts`, which must be ascending offsets within the
// stream because the segment length is an unsigned difference. N cuts make N + 1 segments, the
// last one running to the end of the stream.
std::vector<std::string> TraceOf(const std::string& stream, const std::vector<size_t>& cuts,
                                 size_t* most_buffered = nullptr) {
  SftFraming framing;
  Trace trace;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : stream.size();
    framing.Feed(reinterpret_cast<const unsigned char*>(stream.data()) + from, uint32_t(to - from),
                 trace, false);
    // Sampled after each segment, so the peak covers what is held between segments, not what is
    // used briefly inside Feed.
    if (most_buffered) *most_buffered = std::max(*most_buffered, framing.BufferedBytes());
    from = to;
  }
  return trace.tokens();
}

// The first token where two traces part, for the failure message.
std::string Parting(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Tokens can carry hundreds of bytes of file data, so 60 characters are shown. "(end)" marks the
  // trace that ran out first when one is a prefix of the other.
  auto shown = [](const std::vector<std::string>& t, size_t k) {
    return k < t.size() ? testing::PrintToString(t[k].substr(0, 60)) : std::string("(end)");
  };
  return "token " + std::to_string(i) + ": " + shown(a, i) + " vs " + shown(b, i);
}

// Steps are between 1 and `max_segment`, so the cuts strictly ascend and no segment is empty.
// `max_segment` must not be 0, since it is used as a divisor.
std::vector<size_t> RandomCuts(size_t len, unsigned seed, size_t max_segment) {
  std::mt19937 rng(seed);
  std::vector<size_t> cuts;
  for (size_t at = 1 + rng() % max_segment; at < len; at += 1 + rng() % max_segment)
    cuts.push_back(at);
  return cuts;
}

std::vector<size_t> EveryByte(size_t len) {
  std::vector<size_t> cuts;
  // Starts at 1 and stops before `len`, as a cut at either end would add an empty segment. A
  // length of 3 gives cuts 1 and 2, hence three segments of one byte.
  for (size_t i = 1; i < len; ++i) cuts.push_back(i);
  return cuts;
}

TEST(SftFraming, HandsOnTheSameMessagesAndDataWhereverSegmentsCut) {
  const std::string messages[] = {
      ConnRequest(9, {{"10.1.1.9", 6000}}),
      Upload(9, 1, "clip.mxf"),
      Chunk(9, 1, 0, kMxf.substr(0, 400)),
      Chunk(9, 1, 400, "later data"),
      Chunk(9, 1, 0, "tiny"),  // shorter than a head
      // Chunk length below the body: the rest of the body is not data.
      Message(9, 8, 0, XferBody(1, "", 0, "0123456789", false, 4) + "trailing"),
      // Chunk length beyond the body: the data end with the message.
      Message(9, 8, 0, XferBody(1, "", 0, "ab", false, 4096)),
      // A command the analyser does not read, whose body holds a message.
      Message(9, 3, 0, Upload(9, 2, "hidden.exe")),
      Disconnect(9),
      Message(9, 4, 0, XferBody(3, "x.mxf", 0, "", true)),
      Message(9, 4, 0, U32(1) + U32(0) + U32(0xffffffff)),  // does not parse
      Message(9, 0, 4, ConnBody({}) + std::string(kSftMaxFields, 'e')),  // read up to the bound
      UploadDone(9, 1),
  };
  std::string stream;
  std::vector<size_t> boundaries;
  for (const auto& m : messages) {
    stream += m;
    boundaries.push_back(stream.size());
  }
  // The last boundary is the end of the stream, which TraceOf adds itself; keeping it would feed
  // an extra empty segment.
  boundaries.pop_back();
  // The reference trace comes from one message a segment, the simplest layout for the framing.
  std::vector<std::string> expected = TraceOf(stream, boundaries);
  // One header per message shows that the framing stayed in step, including past the unread
  // command: the upload inside its body must not be reported as a message of its own.
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(),
                          [](const std::string& t) { return t[0] == 'B'; }),
            std::size(messages));
  auto has = [&](const std::string& t) {
    return std::find(expected.begin(), expected.end(), t) != expected.end();
  };
  // The other layouts are compared with this trace, so its data tokens are pinned first, or a
  // fault common to all layouts would go unnoticed. A chunk length of 4 over ten data bytes gives
  // "0123", and 4096 over two bytes gives "ab".
  EXPECT_TRUE(has("D0:" + kMxf.substr(0, 400) + "."));
  EXPECT_TRUE(has("D0:tiny."));
  EXPECT_TRUE(has("D400:later data."));
  EXPECT_TRUE(has("D0:0123."));
  EXPECT_TRUE(has("D0:ab."));

  auto same = [&](const std::vector<size_t>& cuts, const std::string& layout) {
    std::vector<std::string> got = TraceOf(stream, cuts);
    // Compared as a bool so that a mismatch prints the first differing token rather than both
    // traces in full.
    EXPECT_TRUE(got == expected) << layout << ", " << Parting(got, expected);
  };
  same({}, "one segment");
  same(EveryByte(stream.size()), "a byte a segment");
  // The largest segment grows with the seed, from 1 byte at seed 0 to 1074 at seed 29, so cuts
  // fall both densely and sparsely.
  for (unsigned seed = 0; seed < 30; ++seed)
    same(RandomCuts(stream.size(), seed, 1 + seed * 37), "random cuts " + std::to_string(seed));
}

TEST(SftFraming, BuffersStayWithinTheirBoundAndAreFreedAfterEachMessage) {
  const struct {
    const char* what;
    std::string message;
  } cases[] = {
      {"long name", Message(1, 4, 0, XferBody(1, std::string(12000, 'n') + ".mxf"))},
      {"fields beyond the bound", Message(1, 4, 0, XferBody(1, std::string(40000, 'n')))},
      {"long connection body", Message(1, 0, 4, ConnBody({}) + std::string(40000, 'e'))},
      {"head", Chunk(1, 1, 0, kMxf)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t most = 0;
    // The disconnect behind the message lets the peak also cover the step from one message to the
    // next.
    std::string stream = c.message + Disconnect(1);
    TraceOf(stream, EveryByte(stream.size()), &most);
    EXPECT_LE(most, size_t(kSftMaxFields));
    // A second framing gets the message alone, so that its buffer can be read at the exact end of
    // the message. Up to 128 bytes may remain, far less than the long bodies above would leave if
    // they were kept.
    SftFraming framing;
    Trace trace;
    for (char byte : c.message)
      framing.Feed(reinterpret_cast<const unsigned char*>(&byte), 1, trace, false);
    EXPECT_LE(framing.BufferedBytes(), 128u);
  }
}

// ---- Layouts through the analyser ---------------------------------------------------------

// A message of a scenario and how many of its last bytes are chunk data.
struct Msg {
  int side;
  std::string bytes;
  size_t data = 0;
};
Msg Up(std::string m, size_t data = 0) { return {0, std::move(m), data}; }
Msg Down(std::string m, size_t data = 0) { return {1, std::move(m), data}; }
Msg UpChunk(uint32_t mid, uint32_t fid, uint64_t off, const std::string& d) {
  // Relies on Chunk placing the data last in the message; CutPoints subtracts this size from the
  // end to find where the fields stop.
  return Up(Chunk(mid, fid, off, d), d.size());
}
Msg DownChunk(uint32_t mid, uint32_t fid, uint64_t off, const std::string& d) {
  return Down(Chunk(mid, fid, off, d), d.size());
}

// Consecutive messages of one side: the bytes a layout cuts, with the
// offsets worth cutting at (every byte of headers and fields, every byte of
// a head and its end, a few further into the data).
struct SideRun {
  // Bytes of one side with nothing from the other side between them, so any layout may join or
  // split them without changing the order in which the two directions are seen.
  int side;
  std::string bytes;
  std::vector<size_t> boundaries;
  std::vector<size_t> cut_points;
};

std::vector<size_t> CutPoints(const Msg& m, size_t base, std::mt19937& rng) {
  std::set<size_t> at;
  // Everything before the chunk data: the header and the fields. For a message without data this
  // is its full size.
  size_t fields_end = m.bytes.size() - m.data;
  if (fields_end <= 600) {
    for (size_t i = 1; i <= fields_end; ++i) at.insert(i);
  } else {
    // Long fields are cut at each of the first 299 offsets and the last 299, where headers,
    // lengths and fixed fields lie. Sixteen random cuts sample the middle, since every cut costs a
    // full run of the analyser.
    for (size_t i = 1; i < 300; ++i) at.insert(i), at.insert(fields_end + 1 - i);
    for (int i = 0; i < 16; ++i) at.insert(1 + rng() % fields_end);
  }
  // Goes one byte past the head, so that cuts fall just before, at and just after the point where
  // the head is complete.
  for (size_t i = 1; i <= std::min<size_t>(m.data, kFileHeadBytes + 1); ++i) at.insert(fields_end + i);
  for (int i = 0; i < 6 && m.data > 0; ++i) at.insert(fields_end + 1 + rng() % m.data);
  // The set has already sorted the offsets and removed duplicates. An offset equal to the
  // message's size is left out because it is the boundary to the next message, which Runs adds
  // itself.
  std::vector<size_t> out;
  for (size_t p : at)
    if (p < m.bytes.size()) out.push_back(base + p);
  return out;
}

std::vector<SideRun> Runs(const std::vector<Msg>& msgs) {
  std::vector<SideRun> runs;
  // A fixed seed keeps the random cut points the same from run to run, so a reported failure can
  // be repeated.
  std::mt19937 rng(7);
  for (const Msg& m : msgs) {
    if (runs.empty() || runs.back().side != m.side) runs.push_back({m.side, "", {}, {}});
    SideRun& r = runs.back();
    // Must come before the bytes are appended: the size so far is the offset at which this message
    // starts within the run. CutPoints below needs that same offset as its base.
    if (!r.bytes.empty()) r.boundaries.push_back(r.bytes.size());
    std::vector<size_t> points = CutPoints(m, r.bytes.size(), rng);
    r.cut_points.insert(r.cut_points.end(), points.begin(), points.end());
    // This leaves the cut points out of order, which does no harm because each is used alone, as
    // the single cut of a layout. A list meant for Cut as a whole would have to be sorted.
    if (!r.bytes.empty()) r.cut_points.push_back(r.bytes.size());
    r.bytes += m.bytes;
  }
  return runs;
}

// Appends to `out` rather than replacing it, so that the runs follow one another in the order of
// the conversation.
void Cut(const SideRun& r, const std::vector<size_t>& cuts, std::vector<Segment>& out) {
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t to = i < cuts.size() ? cuts[i] : r.bytes.size();
    out.push_back({r.side, r.bytes.substr(from, to - from)});
    from = to;
  }
}

// Every run cut by `cuts_of`, except that run `only` (when not -1) alone is cut.
template <class F>
std::vector<Segment> Layout(const std::vector<SideRun>& runs, F cuts_of, int only = -1) {
  std::vector<Segment> segs;
  // Runs left uncut go through as a single segment each, so when `only` is given a failure can be
  // put down to that one cut.
  for (size_t i = 0; i < runs.size(); ++i)
    Cut(runs[i], only < 0 || size_t(only) == i ? cuts_of(runs[i]) : std::vector<size_t>{}, segs);
  return segs;
}

class SftStreamTest : public AnalyserTest {
 protected:
  static void Rule(const FileRulesInfo& r) { Send(zeltest::FrameFileRule(r)); }
  // One analyser serves all layouts of a test. That works because sftrun::Run resets it and the
  // event logs first and makes a new connection state; without this, records and suppressed repeat
  // rows would leak into the next layout.
  Outcome RunLayout(const std::vector<Segment>& segs) { return sftrun::Run(sft, segs, kA, kB); }
  ::Sft sft;
};

// Reason 0 stands for a stream that passes, so a single argument sets both the flag and the
// reason.
Outcome Expect(int32_t reason, std::vector<std::string> log) {
  Outcome o;
  o.refused = reason != 0;
  o.reason = reason;
  o.log = std::move(log);
  return o;
}

TEST_F(SftStreamTest, EveryLayoutGivesTheVerdictsOfWholeMessages) {
  Rule(FileRule(RULES_SFT_FILE, 1, "exe"));
  const std::string ex = " 10.1.1.9 10.1.1.5";  // the request's addresses
  // Log rows read "action reason direction name source destination", as Row writes them. "1 2 1
  // clip.mxf" is thus a refused download with reason 2, and "0 - 0" an upload that passed without
  // a reason. Downloads keep the request's addresses although their data come from the peer.
  const struct {
    const char* what;
    std::vector<Msg> msgs;
    Outcome expected;
  } cases[] = {
      {"upload refused by name",
       {Up(Upload(1, 1, "report.exe")), UpChunk(1, 1, 0, kMz)},
       Expect(PKT_FILE_TYPE, {"1 1 0 report.exe" + ex})},
      {"upload refused by its head",
       {Up(Upload(1, 1, "clip.mxf")), UpChunk(1, 1, 0, kMz)},
       Expect(PKT_FILE_HEAD, {"1 2 0 clip.mxf" + ex})},
      {"upload allowed",
       {Up(Upload(1, 1, "clip.mxf")), UpChunk(1, 1, 0, kMxf), UpChunk(1, 1, kMxf.size(), kMz),
        Up(UploadDone(1, 1))},
       Expect(0, {"0 - 0 clip.mxf" + ex, "end 6016 2 clip.mxf"})},
      {"a file shorter than the head",
       {Up(Upload(1, 1, "clip.mxf")), UpChunk(1, 1, 0, kMxf.substr(0, 40)), Up(UploadDone(1, 1))},
       Expect(0, {"0 - 0 clip.mxf" + ex, "end 40 2 clip.mxf"})},
      {"a head over several chunks",
       {Up(Upload(1, 1, "clip.mxf")), UpChunk(1, 1, 0, kMxf.substr(0, 30)),
        UpChunk(1, 1, 30, kMxf.substr(30, 30)), UpChunk(1, 1, 60, kMxf.substr(60)),
        Up(UploadDone(1, 1))},
       Expect(0, {"0 - 0 clip.mxf" + ex, "end 3008 2 clip.mxf"})},
      {"an executable renamed, its head over several chunks",
       {Up(Upload(1, 1, "clip.bin")), UpChunk(1, 1, 0, kMz.substr(0, 1)),
        UpChunk(1, 1, 1, kMz.substr(1, 30)), UpChunk(1, 1, 31, kMz.substr(31))},
       Expect(PKT_FILE_HEAD, {"0 - 0 clip.bin" + ex, "1 2 0 clip.bin" + ex})},
      {"allowed upload, then one refused by its head",
       {Up(Upload(1, 1, "a.mxf")), UpChunk(1, 1, 0, kMxf), Up(Upload(1, 2, "b.mxf")),
        UpChunk(1, 2, 0, kMz)},
       Expect(PKT_FILE_HEAD, {"0 - 0 a.mxf" + ex, "1 2 0 b.mxf" + ex})},
      {"download refused by name",
       {Up(Download(2, 1, "tool.exe")), DownChunk(2, 1, 0, kMz)},
       Expect(PKT_FILE_TYPE, {"1 1 1 tool.exe" + ex})},
      {"download refused by its head",
       {Up(Download(2, 1, "clip.mxf")), DownChunk(2, 1, 0, kMz)},
       Expect(PKT_FILE_HEAD, {"1 2 1 clip.mxf" + ex})},
      {"download allowed",
       {Up(Download(2, 1, "clip.mxf")), DownChunk(2, 1, 0, kMxf),
        DownChunk(2, 1, kMxf.size(), kMz), Down(Message(2, 6, 98, XferBody(1, "")))},
       Expect(0, {"0 - 1 clip.mxf" + ex, "end 6016 2 clip.mxf"})},
      {"connection set up, then refused by name",
       {Up(ConnRequest(7, {{"10.1.1.9", 6000}})), Down(ConnAck(7, {{"10.1.1.5", 5000}})),
        Up(Upload(7, 1, "report.exe"))},
       Expect(PKT_FILE_TYPE, {"1 1 0 report.exe 10.1.1.5 10.1.1.9"})},
      {"long connection body read up to the bound, the next message in step",
       {Up(Message(7, 0, 4, ConnBody({}) + std::string(kSftMaxFields + 500, 'e'))),
        Up(Upload(7, 1, "report.exe"))},
       Expect(PKT_FILE_TYPE, {"1 1 0 report.exe 0.0.0.0 0.0.0.0"})},
      {"fields beyond the framing's bound",
       {Up(Message(1, 4, 0, U32(1) + U32(0) + Text("a.mxf") + Text(std::string(kSftMaxFields, 's')) +
                                Text("d") + U64(0) + U64(0) + U32(0) + std::string(2, '\0')))},
       Expect(PKT_STREAM_LIMIT, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SideRun> runs = Runs(c.msgs);
    auto none = [](const SideRun&) { return std::vector<size_t>{}; };
    auto per_message = [](const SideRun& r) { return r.boundaries; };
    auto every_byte = [](const SideRun& r) { return EveryByte(r.bytes.size()); };
    // Each layout is held against the written-out outcome, not against another layout, so an error
    // shared by all of them still fails.
    EXPECT_EQ(RunLayout(Layout(runs, per_message)), c.expected) << "one message a segment";
    EXPECT_EQ(RunLayout(Layout(runs, none)), c.expected) << "a side's messages in one segment";
    EXPECT_EQ(RunLayout(Layout(runs, every_byte)), c.expected) << "a byte a segment";
    for (unsigned seed = 0; seed < 8; ++seed) {
      // The largest segment goes from 5 bytes at seed 0 to 425 at seed 7.
      auto random = [seed](const SideRun& r) { return RandomCuts(r.bytes.size(), seed, 5 + seed * 60); };
      EXPECT_EQ(RunLayout(Layout(runs, random)), c.expected) << "random cuts " << seed;
    }
    for (size_t i = 0; i < runs.size(); ++i)
      for (size_t at : runs[i].cut_points) {
        auto one_cut = [at](const SideRun&) { return std::vector<size_t>{at}; };
        // ASSERT leaves the whole test at the first bad cut, as one fault would otherwise repeat
        // over hundreds of neighbouring offsets; the remaining cases are then not run.
        ASSERT_EQ(RunLayout(Layout(runs, one_cut, int(i))), c.expected)
            << "side " << runs[i].side << " cut at " << at;
      }
  }
}

// Bytes that are no message lose the framing; a later segment that begins
// with a message finds it again, as a lone segment would be read.
TEST_F(SftStreamTest, LostFramingIsFoundAgainAtASegmentThatBeginsWithAMessage) {
  Rule(FileRule(RULES_SFT_FILE, 1, "exe"));
  const std::string junk = "XYZ" + std::string(40, 'j');
  // The same junk and upload appear both in two segments and in one. Only the first is refused,
  // because a message is looked for again where a segment begins and not in the middle of one.
  const struct {
    const char* what;
    std::vector<Segment> segs;
    bool refused;
  } cases[] = {
      {"junk, then a message", {{0, junk}, {0, Upload(1, 1, "report.exe")}}, true},
      {"junk and a message in one segment", {{0, junk + Upload(1, 1, "report.exe")}}, false},
      {"a header without the magic", {{0, Message(1, 4, 0, "").replace(0, 3, "SFX") + Upload(1, 1, "a.exe")}}, false},
      {"the other side keeps its framing", {{1, junk}, {0, Upload(1, 1, "report.exe")}}, true},
  };
  // Just the refusal is compared; the reason and the log rows do not enter into it.
  for (const auto& c : cases) EXPECT_EQ(RunLayout(c.segs).refused, c.refused) << c.what;
}

// A chunk of a file already refused is refused from its fields on, before
// any of its data.
TEST_F(SftStreamTest, ChunkOfARefusedFileIsRefusedBeforeItsData) {
  // Refused by its head on another connection of the same analyser.
  for (const std::string& lone : {Upload(1, 1, "clip.mxf"), Chunk(1, 1, 0, kMz)})
    sft.Check(reinterpret_cast<const unsigned char*>(lone.data()), uint32_t(lone.size()), kA, kB,
              nullptr);
  // Offset 4096 is well past the start of the file, so the refusal cannot come from judging this
  // chunk's own "MZ" bytes as a head.
  std::string chunk = Chunk(1, 1, 4096, kMxf);
  // Cuts off the data but leaves the header's length as it was, so the framing sees a message that
  // is still incomplete.
  std::string fields = chunk.substr(0, chunk.size() - kMxf.size());
  // A new connection state knows nothing of the earlier messages. The refusal has to come from the
  // analyser's own record of the transfer, which has the same ids and addresses.
  auto state = sft.NewConnectionState();
  RuleStoreReader rules;
  Flow f;
  f.conn = state.get();
  f.saddr = kA;
  f.daddr = kB;
  Inspection r = sft.Inspect(reinterpret_cast<const unsigned char*>(fields.data()),
                             uint32_t(fields.size()), f, *rules);
  // The block must come while no data byte has been handed over; waiting for the data would let
  // the fields pass first.
  EXPECT_EQ(r.verdict, ::Verdict::Block);
  EXPECT_EQ(r.reason, PKT_ALREADY_REFUSED);
}

}  // namespace
