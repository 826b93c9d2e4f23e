// A direction's stream cursor: where each segment stands against the bytes
// already judged.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tcp_stream.h"
#include "zel_codes.h"

namespace {

using Place = StreamCursor::Place;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct Step {
  const char* what;
  uint32_t seq;
  std::string bytes;
  Place want;
  uint32_t skip = 0;
  uint32_t unseen = 0;
};

// Each step is placed, then judged (New), refused ("bad" payloads), or left.
void PlaceAll(StreamCursor& c, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto at = c.Locate(s.seq, Bytes(s.bytes), static_cast<uint32_t>(s.bytes.size()));
    EXPECT_EQ(static_cast<int>(at.place), static_cast<int>(s.want));
    if (at.place != Place::New) continue;
    EXPECT_EQ(at.skip, s.skip);
    EXPECT_EQ(at.unseen, s.unseen);
    uint32_t n = static_cast<uint32_t>(s.bytes.size()) - at.skip;
    if (s.bytes.rfind("bad", 0) == 0)
      c.Refuse(s.seq + at.skip, n, PKT_FILE_TYPE);
    else
      c.Judged(s.seq + at.skip, Bytes(s.bytes) + at.skip, n);
  }
}

TEST(StreamCursor, SegmentsAgainstTheJudgedBytes) {
  for (uint32_t isn : {999u, 0xfffffff0u}) {  // also across the wrap of 2^32
    SCOPED_TRACE(isn);
    StreamCursor c;
    c.Open(isn);
    const uint32_t b = isn + 1;
    PlaceAll(c, {
               {"in order", b, "hello ", Place::New},
               {"next", b + 6, "world", Place::New},
               {"beyond the next byte", b + 20, "later", Place::Gap},
               {"the same again", b, "hello ", Place::Judged},
               {"a part of it again", b + 2, "llo", Place::Judged},
               {"other bytes where judged ones were", b, "HELLO ", Place::Changed},
               {"overlapping with more", b + 6, "world, and more", Place::New, 5},
               {"overlap changed", b + 6, "WORLD!", Place::Changed},
               {"refused", b + 21, "bad bytes", Place::New},
               {"the refused bytes again", b + 21, "bad bytes", Place::Refused},
               {"other bytes in the hole", b + 23, "fine", Place::Refused},
               {"beyond the hole", b + 30, "tail", Place::New},
           });
  }
}

TEST(StreamCursor, TheKernelWindowIsNoGap) {
  StreamCursor c;
  c.Open(0);
  PlaceAll(c, {{"header", 1, "head", Place::New}});
  c.Window(1 + 4 + 1000);
  PlaceAll(c, {
             {"after data the kernel passed", 1 + 4 + 600, "rest", Place::New, 0, 600},
             {"beyond the window's end", 1 + 4 + 2000, "x", Place::Gap},
         });
}

TEST(StreamCursor, OnlyTheLastBytesAreCompared) {
  StreamCursor c;
  c.Open(0);
  std::string big(StreamCursor::kKeptBytes + 100, 'a');
  PlaceAll(c, {{"large", 1, big, Place::New}});
  std::string old(50, 'b');  // older than what is kept: cannot be compared
  PlaceAll(c, {{"old bytes changed", 1, old, Place::Judged},
          {"recent bytes changed", 1 + static_cast<uint32_t>(big.size()) - 10, "bbbbbbbbbb",
           Place::Changed}});
}

// A keep-alive probe that carries a garbage byte in place of the last one
// sent is a change like any other: were the byte lost beyond the gateway,
// the receiver would read the garbage.
TEST(StreamCursor, AKeepAliveGarbageByteIsAChange) {
  StreamCursor c;
  c.Open(0);
  PlaceAll(c, {{"data", 1, "hello", Place::New}, {"probe", 5, "x", Place::Changed},
               {"probe of the same byte", 5, "o", Place::Judged}});
}

// Half the sequence space away a segment is both before and after the
// stream; whatever it is taken for, nothing outside it is read (ASan).
TEST(StreamCursor, ASegmentHalfTheSpaceAwayReadsOnlyItself) {
  StreamCursor c;
  c.Open(0);
  const std::string data(44, 'd');
  PlaceAll(c, {{"data", 1, data, Place::New}});
  const std::string far(44, 'f');
  auto at = c.Locate(1 + 0x80000000u, reinterpret_cast<const unsigned char*>(far.data()), 44);
  EXPECT_NE(static_cast<int>(at.place), static_cast<int>(Place::New));
}

TEST(StreamCursor, AnUnopenedStreamStartsAtItsFirstSegment) {
  StreamCursor c;
  PlaceAll(c, {{"first seen", 5000, "abc", Place::New}, {"next", 5003, "def", Place::New}});
}

// An analyser's thread state: one per thread, made on first use, gone after
// the engine's reset.
struct CountingState : ThreadState {
  int uses = 0;
};
class StatefulAnalyser final : public Analyser {
 public:
  const char* Name() const override { return "TEST/TCP"; }
  std::span<const uint16_t> Ports() const override { return {}; }
  Inspection Inspect(const unsigned char*, uint32_t, const Flow&, const RuleStore&) override {
    return {};
  }
  void Reset() override {}
  std::unique_ptr<ThreadState> NewThreadState() const override {
    return std::make_unique<CountingState>();
  }
};

TEST(ThreadState, OnePerThreadUntilTheReset) {
  StatefulAnalyser a;
  CountingState* mine = ThreadStateOf<CountingState>(a);
  ASSERT_NE(mine, nullptr);
  mine->uses = 3;
  EXPECT_EQ(ThreadStateOf<CountingState>(a), mine);
  CountingState* other = nullptr;
  std::thread([&] { other = ThreadStateOf<CountingState>(a); }).join();
  EXPECT_NE(other, mine);
  ResetStreams();
  EXPECT_EQ(ThreadStateOf<CountingState>(a)->uses, 0);
}

}  // namespace
