// The SFT analyser on generated messages.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "analyser_fixture.h"
#include "sft_check.h"
#include "sft_messages.h"
#include "tcp_stream.h"

using namespace analysertest;
using namespace sftgen;

namespace {

const uint32_t kA = Addr("10.1.1.9");  // requester host
const uint32_t kB = Addr("10.1.1.5");  // peer host
// The length is given because the bytes contain NULs; without it the string would stop after
// "MZ\x90".
const std::string kMzHead("MZ\x90\x00\x03\x00\x00\x00", 8);

// What one payload got, as plain numbers: result is -1 for no decision, 0 for accepted and 1 for
// refused. In this namespace the struct hides the analyser's own type of the same name, so that
// one is written ::Verdict.
struct Verdict {
  int result;
  int reason;
};

class SftTest : public AnalyserTest {
 protected:
  // Runs one payload through this test's analyser. The reason starts at 0, so an expected reason
  // of 0 also covers a check that leaves it alone. The addresses default to requester to peer;
  // answers from the peer pass kB, kA.
  Verdict Sft(const std::string& payload, uint32_t src = kA, uint32_t dst = kB) {
    int reason = 0;
    int r = VerdictCode(sft.Check(reinterpret_cast<const unsigned char*>(payload.data()),
                                  uint32_t(payload.size()), src, dst, &reason));
    return {r, reason};
  }
  static void Rule(const FileRulesInfo& r) { Send(zeltest::FrameFileRule(r)); }
  // Monitor takes these in another order (head, illegal, size), so the last two are swapped on the
  // way.
  static void Settings(int head, int size, int illegal) {
    Send(zeltest::FrameMonitorParam(Monitor(head, illegal, size)));
  }
  // The lookup takes ids as four raw bytes, so they are copied in host byte order; on a
  // little-endian machine mid 8 becomes {8, 0, 0, 0}, the form written out by hand in the tests
  // below.
  bool Tracked(uint32_t mid, uint32_t fid) {
    unsigned char m[4], f[4];
    std::memcpy(m, &mid, 4);
    std::memcpy(f, &fid, 4);
    return sft.SFT_FindFileInfos_ByMIDFID(m, f) != nullptr;
  }
  bool Named(const char* src, const char* dst, uint16_t sport, uint16_t dport) {
    return sft.IsSftConnection(src, dst, sport, dport);
  }

  ::Sft sft;  // a fresh analyser for each test
};

void ExpectVerdict(Verdict v, int result, int reason) {
  EXPECT_EQ(v.result, result);
  EXPECT_EQ(v.reason, reason);
}

TEST_F(SftTest, PayloadsThatAreNotSftGetNoDecision) {
  const std::string cases[] = {
      "",
      "SFX" + std::string(40, '\0'),
      std::string("SFT", 3),
      Upload(1, 1, "a.mxf").substr(0, 23),
  };
  for (const auto& c : cases) EXPECT_EQ(Sft(c).result, -1);
  // Neither a null payload with a non-zero length nor a null reason pointer may be followed.
  EXPECT_EQ(sft.Check(nullptr, 5, kA, kB, nullptr), ::Verdict::NoDecision);
}

TEST_F(SftTest, RefusedTypeBlocksAndStopsTheWalkOfThePayload) {
  Rule(FileRule(RULES_SFT_FILE, 1, "exe"));
  // Two messages share one payload: the refused upload comes first, so the connection request
  // behind it must leave no record. Further down the order is reversed, and the request is
  // recorded before the download is refused.
  ExpectVerdict(Sft(Upload(1, 1, "report.exe") + ConnRequest(2, {{"10.1.1.9", 6000}})), 1,
                PKT_FILE_TYPE);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].file_protocol_type, FILE_PROTO_SFT);
  EXPECT_STREQ(log[0].log_content, "1");
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_UPLOAD);
  EXPECT_EQ(Name(log[0]), "report.exe");
  EXPECT_EQ(sft.ConnCount(), 0);  // the second message was not processed

  // The walk goes on past messages that give no decision.
  ExpectVerdict(Sft(ConnRequest(3, {{"10.1.1.9", 6000}}) + Download(3, 1, "tool.exe")), 1,
                PKT_FILE_TYPE);
  EXPECT_EQ(sft.ConnCount(), 1);
}

TEST_F(SftTest, WithoutContentChecksAcceptedRequestLogsAtOnceAndTracksNothing) {
  // With all three settings off there is nothing to wait for in the data, so the decision is
  // logged on the request itself.
  Settings(0, 0, 0);
  ExpectVerdict(Sft(Download(1, 7, "clip.mxf"), kB, kA), -1, 0);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ftp_action, 0);
  EXPECT_EQ(log[0].ftp_up_or_down, DIR_DOWNLOAD);
  EXPECT_STREQ(log[0].ftp_src_ip, "10.1.1.5");
  EXPECT_FALSE(Tracked(1, 7));
  // Even an executable's head gets no decision here: the chunk belongs to no tracked transfer.
  ExpectVerdict(Sft(Chunk(1, 7, 0, kMzHead)), -1, 0);
}

TEST_F(SftTest, FirstChunkRefusedBySignatureThenEveryLaterOneAsAlreadyRefused) {
  ExpectVerdict(Sft(Upload(1, 1, "clip.mxf")), -1, 0);
  EXPECT_TRUE(Tracked(1, 1));
  ExpectVerdict(Sft(Chunk(1, 1, 0, kMzHead)), 1, PKT_FILE_HEAD);
  ExpectVerdict(Sft(Chunk(1, 1, 4096, "more")), 1, PKT_ALREADY_REFUSED);
  // Asking again with the same ids does not clear the refusal. All three refusals together leave a
  // single log entry, that of the first.
  ExpectVerdict(Sft(Upload(1, 1, "clip.mxf")), 1, PKT_ALREADY_REFUSED);
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].log_content, "2");
  EXPECT_EQ(Name(log[0]), "clip.mxf");
}

// The head is the file's first bytes at their offsets, whatever chunks carry
// them; a chunk that ends with the head still short is judged on what came,
// since it may be all the file has, and judged again as later chunks
// lengthen the head. The file's end gives the end entry.
TEST_F(SftTest, TheHeadIsTheFilesFirstBytesWhateverChunksCarryThem) {
  // Both samples are 200 bytes long (8 + 192). The offsets and end sizes in the table rest on
  // that: a second chunk at 200 ends the file at 400, and pieces of 60 and 140 bytes end it at
  // 200.
  const std::string mxf = std::string("\x06\x0e\x2b\x34\x02\x05\x01\x01", 8) + std::string(192, 'x');
  const std::string mz = kMzHead + std::string(192, 'm');
  struct Step {
    std::string msg;
    int result, reason;
  };
  // A result of 0 marks the chunk on which the file was first accepted and logged; later chunks
  // that do not alter the judgement give -1 and no entry. In the several-chunk executable, "M"
  // alone is accepted, the 40 bytes from offset 1 complete the signature and are refused, and the
  // chunk at 41 meets the earlier refusal, hence the log "0 " then "1 2".
  const struct {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> log;  // action and reason of each decision, then "end SIZE" entries
  } cases[] = {
      {"head in one chunk",
       {{Chunk(1, 1, 0, mxf), 0, 0}, {Chunk(1, 1, 200, mz), -1, 0}, {UploadDone(1, 1), -1, 0}},
       {"0 ", "end 400"}},
      {"head over two chunks",
       {{Chunk(1, 1, 0, mxf.substr(0, 60)), 0, 0}, {Chunk(1, 1, 60, mxf.substr(60)), -1, 0},
        {UploadDone(1, 1), -1, 0}},
       {"0 ", "end 200"}},
      {"a file shorter than the head", {{Chunk(1, 1, 0, mxf.substr(0, 8)), 0, 0}, {UploadDone(1, 1), -1, 0}},
       {"0 ", "end 8"}},
      {"a short executable", {{Chunk(1, 1, 0, kMzHead), 1, PKT_FILE_HEAD}, {UploadDone(1, 1), -1, 0}},
       {"1 2"}},
      {"an executable whose head comes over several chunks",
       {{Chunk(1, 1, 0, "M"), 0, 0}, {Chunk(1, 1, 1, mz.substr(1, 40)), 1, PKT_FILE_HEAD},
        {Chunk(1, 1, 41, mz.substr(41)), 1, PKT_ALREADY_REFUSED}},
       {"0 ", "1 2"}},
      {"data beyond a head not yet seen",
       {{Chunk(1, 1, 4096, mxf), 1, PKT_HEAD_UNSEEN}, {Chunk(1, 1, 0, mxf), 1, PKT_ALREADY_REFUSED}},
       {"1 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::Sft fresh;
    ResetEventLogs();
    // Entries are counted from here on, so that what the logs already hold cannot be taken for
    // this case's.
    const size_t decisions = FileLog().size(), ends = FileEnds().size();
    // Same as the fixture's Sft, but on the case's own analyser: every case uses ids (1, 1), and a
    // refusal left from the case before would answer for this one.
    auto lone = [&](const std::string& m) {
      int reason = 0;
      int r = VerdictCode(fresh.Check(reinterpret_cast<const unsigned char*>(m.data()),
                                      uint32_t(m.size()), kA, kB, &reason));
      return Verdict{r, reason};
    };
    // No type has its own check: only the executable signature refuses.
    lone(Upload(1, 1, "clip.bin"));
    for (const Step& s : c.steps) ExpectVerdict(lone(s.msg), s.result, s.reason);
    std::vector<std::string> got;
    auto log = FileLog();
    for (size_t i = decisions; i < log.size(); ++i)
      got.push_back(std::to_string(log[i].ftp_action) + " " + log[i].log_content);
    // End entries are expected only for accepted files: the short executable is sent an UploadDone
    // too, yet its log holds just the refusal.
    auto end = FileEnds();
    for (size_t i = ends; i < end.size(); ++i) got.push_back("end " + std::to_string(end[i].file_size));
    EXPECT_EQ(got, c.log);
  }
}

TEST_F(SftTest, ChunkLengthBeyondThePacketIsNotReadPastIt) {
  Sft(Upload(1, 1, "clip.mxf"));
  // Claims 4096 bytes but carries 2: the check sees the two bytes.
  std::string msg = Message(1, 8, 0, XferBody(1, "", 0, "MZ", false, 4096));
  ExpectVerdict(Sft(msg), 1, PKT_FILE_HEAD);
}

TEST_F(SftTest, EndpointListsNameTheConnectionsOtherPortsAndGiveTheLogAddresses) {
  Sft(ConnRequest(9, {{"10.1.1.9", 6000}, {"192.168.7.7", 6001}}));
  EXPECT_FALSE(Named("10.1.1.5", "10.1.1.9", 5000, 6000));  // no peer endpoints yet
  // The acknowledgement travels from peer to requester, so the addresses are swapped. It supplies
  // the second endpoint list; a connection is named only when one end is found in each list, in
  // either direction.
  Sft(ConnAck(9, {{"10.1.1.5", 5000}}), kB, kA);
  EXPECT_TRUE(Named("10.1.1.5", "10.1.1.9", 5000, 6000));
  EXPECT_TRUE(Named("10.1.1.9", "10.1.1.5", 6000, 5000));
  EXPECT_TRUE(Named("192.168.7.7", "10.1.1.5", 6001, 5000));
  EXPECT_FALSE(Named("10.1.1.9", "10.1.1.5", 6000, 5001));
  EXPECT_FALSE(Named("10.1.1.9", "10.1.1.9", 6000, 6000));  // both in the same list

  Settings(0, 0, 0);
  // The packet's own addresses are in neither list, so the log can only have taken its addresses
  // from the connection's record.
  Sft(Upload(9, 1, "clip.mxf"), Addr("172.16.0.1"), Addr("172.16.0.2"));
  auto log = FileLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_STREQ(log[0].ftp_src_ip, "10.1.1.5");  // first seen peer endpoint
  EXPECT_STREQ(log[0].ftp_dst_ip, "10.1.1.9");  // first seen requester endpoint

  Sft(Disconnect(9));
  EXPECT_FALSE(Named("10.1.1.5", "10.1.1.9", 5000, 6000));
}

// Each analyser keeps its own records: the engine's does not name this
// one's connections, and one that goes away with records tracked frees them.
TEST_F(SftTest, AnalysersShareNoRecords) {
  Sft(ConnRequest(9, {{"10.1.1.9", 6000}}));
  Sft(ConnAck(9, {{"10.1.1.5", 5000}}), kB, kA);
  Sft(Upload(9, 1, "clip.mxf"));
  EXPECT_TRUE(Named("10.1.1.9", "10.1.1.5", 6000, 5000));
  EXPECT_FALSE(SftAnalyser().IsSftConnection("10.1.1.9", "10.1.1.5", 6000, 5000));
  {
    ::Sft other;
    EXPECT_FALSE(other.IsSftConnection("10.1.1.9", "10.1.1.5", 6000, 5000));
    std::string req = ConnRequest(10, {{"10.1.1.9", 6001}});
    int reason = 0;
    other.Check(reinterpret_cast<const unsigned char*>(req.data()), uint32_t(req.size()), kA, kB,
                &reason);
    EXPECT_EQ(other.ConnCount(), 1);
  }
  EXPECT_EQ(sft.ConnCount(), 1);
  EXPECT_TRUE(Tracked(9, 1));
}

TEST_F(SftTest, BusyServerEndpointInManyConnections) {
  for (uint32_t mid = 1; mid <= 300; ++mid) {
    std::string client = "10.2." + std::to_string(mid / 250) + "." + std::to_string(mid % 250);
    Sft(ConnRequest(mid, {{client, 7000}}));
    Sft(ConnAck(mid, {{"10.1.1.5", 5000}}), kB, kA);
  }
  EXPECT_TRUE(Named("10.1.1.5", "10.2.0.77", 5000, 7000));
  EXPECT_TRUE(Named("10.2.1.40", "10.1.1.5", 7000, 5000));
  EXPECT_FALSE(Named("10.2.1.251", "10.1.1.5", 7000, 5000));
}

TEST_F(SftTest, SecondConnectionRequestDiscardsEarlierTransfers) {
  Sft(ConnRequest(4, {{"10.1.1.9", 6000}}));
  Sft(Upload(4, 1, "clip.mxf"));
  // This transfer has no connection request of its own and is still tracked; it must outlive the
  // repeated request for connection 4.
  Sft(Upload(5, 1, "clip.mxf"));
  EXPECT_TRUE(Tracked(4, 1));
  Sft(ConnRequest(4, {{"10.1.1.9", 6000}}));
  EXPECT_FALSE(Tracked(4, 1));
  EXPECT_TRUE(Tracked(5, 1));
  EXPECT_EQ(sft.ConnCount(), 1);
}

TEST_F(SftTest, StaleRecordsGoWhenTheNextRecordIsCreated) {
  // Transfer (1, 1) and connection 11 both start at second 0. The transfer survives the sweep at
  // 119 and goes in the one at 120; the connection survives at 299 and goes at 300.
  Sft(Upload(1, 1, "a.mxf"));
  Sft(ConnRequest(11, {}));
  AdvanceClock(119);
  Sft(Upload(2, 1, "b.mxf"));
  EXPECT_TRUE(Tracked(1, 1));
  AdvanceClock(1);
  // Looking a record up does not count as use: (1, 1) has just been found twice and is still
  // dropped as idle by the next upload.
  EXPECT_TRUE(Tracked(1, 1));  // no timer
  Sft(Upload(3, 1, "c.mxf"));
  EXPECT_FALSE(Tracked(1, 1));
  EXPECT_TRUE(Tracked(2, 1));

  AdvanceClock(179);
  Sft(ConnRequest(12, {}));
  EXPECT_EQ(sft.ConnCount(), 2);  // 299 s idle
  AdvanceClock(1);
  Sft(ConnRequest(13, {}));
  // Still two, but another pair: 11 has gone and 13 has come, beside 12.
  EXPECT_EQ(sft.ConnCount(), 2);
}

// Records are the calling queue thread's: another thread neither sees them
// nor shares its own, a thread's records go with it, and a reset (the
// analyser's or the engine's) drops every thread's.
TEST_F(SftTest, RecordsAreEachThreadsOwnAndAResetDropsThemEverywhere) {
  Sft(ConnRequest(9, {{"10.1.1.9", 6000}}));
  Sft(ConnAck(9, {{"10.1.1.5", 5000}}), kB, kA);
  Sft(Upload(9, 1, "clip.mxf"));
  ASSERT_TRUE(Named("10.1.1.9", "10.1.1.5", 6000, 5000));
  EXPECT_EQ(sft.TrackedTransfers(), 1);

  // The promises fix the order: the other thread makes its record, this one checks and resets, and
  // only then does the other look again. It has to stay alive across the reset, since its records
  // would otherwise vanish with it and prove nothing.
  std::promise<void> made, reset;
  std::future<void> reset_done = reset.get_future();
  std::thread other([&] {
    EXPECT_FALSE(Named("10.1.1.9", "10.1.1.5", 6000, 5000));
    EXPECT_FALSE(Tracked(9, 1));
    Sft(Upload(9, 2, "b.mxf"));
    EXPECT_TRUE(Tracked(9, 2));
    made.set_value();
    reset_done.wait();
    EXPECT_FALSE(Tracked(9, 2));
    EXPECT_EQ(sft.FileCount(), 0);
  });
  made.get_future().wait();
  EXPECT_FALSE(Tracked(9, 2));
  // This total spans threads, one transfer here and one in the other, although neither thread can
  // find the other's.
  EXPECT_EQ(sft.TrackedTransfers(), 2);
  sft.Reset();
  reset.set_value();
  other.join();
  EXPECT_EQ(sft.ConnCount(), 0);
  EXPECT_FALSE(Named("10.1.1.9", "10.1.1.5", 6000, 5000));
  EXPECT_EQ(sft.TrackedTransfers(), 0);

  Sft(ConnRequest(9, {{"10.1.1.9", 6000}}));
  ASSERT_EQ(sft.ConnCount(), 1);
  ResetStreams();
  EXPECT_EQ(sft.ConnCount(), 0);
}

TEST_F(SftTest, FullConnectionTableLeavesTheConnectionUntracked) {
  for (uint32_t mid = 1; mid <= uint32_t(kSftMaxRecords); ++mid) Sft(ConnRequest(mid, {}));
  ASSERT_EQ(sft.ConnCount(), kSftMaxRecords);
  // A full table does not block a connection request, unlike an upload request in the next test.
  // The id 20000 must stay above kSftMaxRecords, or it would hit a connection made by the loop.
  ExpectVerdict(Sft(ConnRequest(20000, {{"10.1.1.9", 6000}})), -1, 0);
  Sft(ConnAck(20000, {{"10.1.1.5", 5000}}), kB, kA);
  EXPECT_FALSE(Named("10.1.1.9", "10.1.1.5", 6000, 5000));
  EXPECT_EQ(sft.ConnCount(), kSftMaxRecords);
  AdvanceClock(kSftConnStaleSeconds);
  Sft(ConnRequest(20000, {{"10.1.1.9", 6000}}));
  EXPECT_EQ(sft.ConnCount(), 1);  // the idle ones went first
}

TEST_F(SftTest, FullTransferTableBlocksWithReason12) {
  for (uint32_t i = 0; i < uint32_t(kSftMaxRecords); ++i) ASSERT_EQ(Sft(Upload(1, i, "a.mxf")).result, -1);
  ExpectVerdict(Sft(Upload(2, 1, "b.mxf")), 1, PKT_TABLE_FULL);
  auto log = FileLog();
  ASSERT_FALSE(log.empty());
  EXPECT_STREQ(log.back().log_content, "8");
  // Every stored transfer belongs to connection 1, so a count of 0 after its disconnect also shows
  // that the refused (2, 1) left no record.
  Sft(Disconnect(1));
  EXPECT_EQ(sft.FileCount(), 0);
}

TEST_F(SftTest, OverlongListsAndNamesStayWithinTheRecords) {
  std::vector<Endpoint> eps;
  for (int i = 0; i < 12; ++i) eps.push_back({"10.3.0." + std::to_string(i), 6000});
  Sft(ConnRequest(8, eps));
  Sft(ConnAck(8, {{"1234567890123456", 5000}}), kB, kA);  // 16 characters, no terminator
  {
    unsigned char m[4] = {8, 0, 0, 0};
    SFTConnInfo* c = sft.SFT_FindConInfo_ByMID(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->requester.count, kSftMaxEndpoints);
    // Building the string from the stored field relies on a terminator, so the record must add the
    // one the message lacks.
    EXPECT_EQ(std::string(c->peer.entries[0].addr), "1234567890123456");
  }
  Sft(ConnAck(8, {{"10.1.1.5", 5000}}), kB, kA);
  EXPECT_TRUE(Named("10.3.0.9", "10.1.1.5", 6000, 5000));
  EXPECT_FALSE(Named("10.3.0.10", "10.1.1.5", 6000, 5000));

  std::string name = std::string(300, 'n') + ".mxf";
  Sft(Upload(8, 1, name));
  unsigned char m[4] = {8, 0, 0, 0}, f[4] = {1, 0, 0, 0};
  SFTFileData* rec = sft.SFT_FindFileInfos_ByMIDFID(m, f);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->name_len, kSftRecordNameMax);
  // The record keeps only the start of the 304-character name and so loses ".mxf"; the extension
  // has to be taken before the name is cut, or a long name would escape its type rule.
  EXPECT_EQ(std::string(rec->file_name), std::string(203, 'n'));
  EXPECT_STREQ(rec->ext, "mxf");  // judged on the whole name
  Rule(FileRule(RULES_SFT_FILE, 1, "exe"));
  ExpectVerdict(Sft(Upload(8, 2, std::string(300, 'n') + ".exe")), 1, PKT_FILE_TYPE);
}

// Every prefix of valid messages, and bodies whose lengths lie, parse or
// fail without reading past the payload.
TEST_F(SftTest, TruncatedAndLyingMessagesNeverFault) {
  const std::string msgs[] = {
      ConnRequest(1, {{"10.1.1.9", 6000}, {"10.1.1.8", 6001}}),
      Upload(2, 1, "clip.mxf"),
      Chunk(2, 1, 0, kMzHead),
      Message(3, 4, 0, XferBody(1, "clip.mxf", 0, "", true)),
      Message(4, 4, 0, U32(1) + U32(0) + U32(0xffffffff)),
      Message(5, 0, 4, U32(1) + U32(0x7fffffff)),
      Message(6, 0, 4, ConnBody({}).substr(0, 20) + U32(1000000)),
      Message(7, 8, 0, "", 0xffffffff) + Upload(7, 1, "x.exe"),
  };
  for (const auto& m : msgs) {
    // The bound is inclusive, so the whole message is tried after its prefixes. All of them go to
    // one analyser, so each meets the records left by those before.
    for (size_t n = 0; n <= m.size(); ++n) {
      Verdict v = Sft(m.substr(0, n));
      EXPECT_TRUE(v.result == -1 || v.result == 0 || v.result == 1);
    }
  }
  // Shows that lying lengths were noticed and counted; the loop alone would also pass if nothing
  // had been parsed.
  EXPECT_GT(sft.MalformedCount(), 0u);
}

TEST_F(SftTest, FileExtensionRules) {
  // The last dot counts, letters become lower case, the result is cut to ten characters
  // ("verylongex"), and the name ends at its first NUL. Explicit lengths keep the NUL in the test
  // strings: "tool.exe", NUL and ".txt" make 13.
  const struct {
    std::string name;
    const char* ext;
  } cases[] = {{"clip.MXF", "mxf"}, {"archive.tar.GZ", "gz"}, {"noext", ""}, {"ends.", ""},
               {"a.verylongextension", "verylongex"}, {".hidden", "hidden"},
               {std::string("tool.exe\0.txt", 13), "exe"}, {std::string("\0.txt", 5), ""}};
  for (const auto& c : cases) {
    char ext[kSftExtMax + 1];
    // Starts at -1 so that an expected length of 0 shows the function wrote it.
    int n = -1;
    EXPECT_EQ(SFT_Parse_FileExtName(c.name.data(), int(c.name.size()), ext, &n), 0);
    EXPECT_STREQ(ext, c.ext) << c.name;
    EXPECT_EQ(n, int(std::strlen(c.ext)));
  }
  EXPECT_EQ(SFT_Parse_FileExtName(nullptr, 0, nullptr, nullptr), -1);

  // Through a request: a NUL inside the name does not hide a refused type.
  Rule(FileRule(RULES_SFT_FILE, 1, "exe"));
  ExpectVerdict(Sft(Upload(1, 1, std::string("tool.exe\0.txt", 13))), 1, PKT_FILE_TYPE);
}

}  // namespace
