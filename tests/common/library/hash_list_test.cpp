// Hash lists: the lookup over a sorted list, the hex form the tables store,
// and the judge refusing the data that complete a denied file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hash_list.h"
#include "transfer_judge.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Libcrypto's one-shot digest writes its 32 bytes straight into the entry, so the expected value
// does not come from the incremental hash being tested.
HashDigest Sha256(const Bytes& b) {
  HashDigest d{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d.b, &n, EVP_sha256(), nullptr);
  return d;
}

// The generator is taken by reference so that successive calls go on through one sequence; the
// fixed seed in the caller makes each run use the same digests.
HashDigest Random(std::mt19937& rng) {
  HashDigest d{};
  for (auto& c : d.b) c = static_cast<unsigned char>(rng());
  return d;
}

TEST(HashList, LookupFindsEveryEntryAndNothingElse) {
  std::mt19937 rng(7);
  std::vector<HashDigest> list;
  for (int i = 0; i < 1000; ++i) list.push_back(Random(rng));
  std::vector<HashDigest> in = list;
  in.push_back(list[3]);  // a repeat
  SortHashList(&in);
  // Sorting also removes repeats: 1001 digests go in and 1000 come out.
  EXPECT_EQ(in.size(), list.size());
  const HashListView view = ViewOf(in);
  for (const HashDigest& d : list) EXPECT_TRUE(view.Contains(d.b));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(view.Contains(Random(rng).b));
  // Neighbours of an entry (last byte one off) are not it.
  HashDigest near = in[500];
  // Flipping the lowest bit of the last byte leaves the first 31 bytes equal, so a lookup that
  // compared fewer than all 32 would wrongly find it.
  near.b[31] ^= 1;
  EXPECT_FALSE(view.Contains(near.b));
  EXPECT_FALSE(HashListView{}.Contains(list[0].b));
}

TEST(HashList, HexText) {
  const std::string lower(64, 'a'), upper(64, 'F');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{lower, true},
               {upper, true},
               {"0123456789abcdefABCDEF" + std::string(42, '0'), true},
               {std::string(63, 'a'), false},
               {std::string(65, 'a'), false},
               {std::string(63, 'a') + "g", false},
               {std::string(63, 'a') + " ", false},
               {"", false}};
  for (const Case& c : cases) {
    unsigned char d[32];
    // Exactly 64 hex digits are accepted, in either case or mixed: the third text is 22 digits
    // plus 42 zeros. One digit more or less, or a single other character at the end, is refused.
    EXPECT_EQ(ParseHashHex(c.text, d), c.ok) << c.text;
  }
  unsigned char a[32], b[32];
  ASSERT_TRUE(ParseHashHex("00ff" + std::string(60, '1'), a));
  ASSERT_TRUE(ParseHashHex("00FF" + std::string(60, '1'), b));
  EXPECT_EQ(std::memcmp(a, b, 32), 0);
  EXPECT_EQ(a[0], 0x00);
  EXPECT_EQ(a[1], 0xff);
}

// ---- the judge with a deny list -------------------------------------------------

Bytes MxfFile(size_t n, unsigned char fill) {
  Bytes b = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01};
  b.resize(n, fill);
  return b;
}

// The bytes are taken from the case's file at the same offset, so offset + len must not pass the
// file's end; the loop does not check it.
struct Write {
  uint64_t offset;
  uint32_t len;
};

TEST(HashList, JudgeRefusesTheCallCompletingADeniedFile) {
  const Bytes denied = MxfFile(3000, 'd');
  // One byte more than the denied file. Sent in one call, the hash goes from 0 to 3001 bytes and
  // never stands at the denied 3000, so nothing is refused.
  Bytes longer = denied;
  longer.push_back('!');
  std::vector<HashDigest> deny = {Sha256(denied)};
  SortHashList(&deny);
  const HashLists lists{ViewOf(deny), {}};
  OtherMonitorParam param{};
  // The head check is on, and MxfFile starts with bytes that pass it, so a refusal here can come
  // only from the deny list.
  param.ftpcheckfilehead = 1;
  struct Case {
    const char* what;
    const Bytes* file;
    std::vector<Write> writes;
    HashLists hashes;
    int refused_at;  // index of the refused write, -1 none
  } cases[] = {
      {"whole file in one call", &denied, {{0, 3000}}, lists, 0},
      {"file in several calls: the last one", &denied, {{0, 100}, {100, 1000}, {1100, 1900}}, lists, 2},
      {"a file whose prefix is denied, in one call", &longer, {{0, 3001}}, lists, -1},
      {"the denied bytes with a hole: the hash is partial", &denied, {{0, 100}, {200, 2800}, {100, 100}},
       lists, -1},
      {"list empty", &denied, {{0, 3000}}, HashLists{}, -1},
  };
  for (const Case& c : cases) {
    // State carries the hash from one write to the next, so each case needs a fresh one.
    TransferState state{};
    int refused_at = -1;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const Write& w = c.writes[i];
      TransferJudgement j = JudgeTransferData(state, kSmbTransfer, param, "mxf", w.offset,
                                              c.file->data() + w.offset, w.len, c.hashes);
      if (j.verdict == Verdict::Block) {
        refused_at = static_cast<int>(i);
        EXPECT_EQ(j.packet_reason, PKT_HASH_DENIED) << c.what;
        EXPECT_EQ(j.log, FileLogEntry::Refused) << c.what;
        EXPECT_EQ(j.file_reason, FILE_HASH_DENIED) << c.what;
        // The entry carries the hash of the bytes seen: the denied one.
        HashDigest seen{};
        FileHashDigest(state.hash, seen.b);
        EXPECT_TRUE(c.hashes.deny.Contains(seen.b)) << c.what;
        // No write follows a refusal, so refused_at is the first refused index.
        break;
      }
      // Until the end, a file judged against a deny list is never done.
      EXPECT_EQ(j.finished, false) << c.what;
      // With the list empty the call still reports finished as false, yet no further data needs
      // reading; with a list, reading must go on after each write that was let through.
      EXPECT_EQ(TransferReadsData(state, kSmbTransfer, param, "mxf", c.hashes),
                !c.hashes.deny.empty())
          << c.what;
    }
    // In the case with a hole all 3000 bytes arrive in the end, but the write at 200 comes when
    // only 100 are hashed, so the digest never becomes the denied one.
    EXPECT_EQ(refused_at, c.refused_at) << c.what;
  }
}

TEST(HashList, DenyListFollowsTransfersTheChecksWouldNot) {
  const FileRulesInfo none{};
  OtherMonitorParam param{};  // head and size checks off: nothing to follow
  param.default_ftpfiletype_action = 0;
  const FileRulesView rules{&none, 0, &param};
  const unsigned char src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  // One entry is enough: what matters below is that the list is not empty, not which digest it
  // holds.
  std::vector<HashDigest> deny = {HashDigest{}};
  const HashLists lists{ViewOf(deny), {}};
  EXPECT_FALSE(JudgeTransferName(nullptr, kSmbTransfer, rules, "mxf", nullptr, src, dst, DIR_UPLOAD,
                                 HashLists{})
                   .track);
  EXPECT_TRUE(
      JudgeTransferName(nullptr, kSmbTransfer, rules, "mxf", nullptr, src, dst, DIR_UPLOAD, lists).track);
  // With the checks off a call is finished at once, unless a list is to be matched.
  const Bytes file = MxfFile(500, 'x');
  // The same 500 bytes are judged twice: without a list the call is finished and no more is read,
  // with one it is unfinished and reading goes on.
  for (bool listed : {false, true}) {
    TransferState state{};
    TransferJudgement j = JudgeTransferData(state, kSmbTransfer, param, "mxf", 0, file.data(), 500,
                                            listed ? lists : HashLists{});
    EXPECT_EQ(j.finished, !listed);
    EXPECT_EQ(TransferReadsData(state, kSmbTransfer, param, "mxf", listed ? lists : HashLists{}), listed);
  }
}

}  // namespace
