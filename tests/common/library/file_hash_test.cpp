// The file hash fed by file offset: writes in order, cut anywhere, give the
// file's SHA-256 (checked against libcrypto's one-shot digest); anything out
// of order leaves the hash of the bytes before it, marked partial.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "file_hash.h"
#include "hash_list.h"
#include "transfer_judge.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes File(size_t n) {
  Bytes b(n);
  std::mt19937 rng(31);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Reference(const Bytes& file, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(file.data(), n, md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

std::string Digest(const FileHash& h) {
  unsigned char out[kFileHashBytes];
  FileHashDigest(h, out);
  return Hex(out, sizeof out);
}

const Bytes kFile = File(5000);

struct Write {
  uint64_t offset;
  uint32_t len;
};

struct HashCase {
  const char* what;
  std::vector<Write> writes;
  bool unseen;           // data went by unread after the writes
  bool end;              // the file's end was seen
  std::vector<Write> after_end;
  FileHashState state;
  uint64_t hashed;       // the prefix the digest must be of
};

const HashCase kCases[] = {
    {"one write", {{0, 5000}}, false, true, {}, HASH_WHOLE, 5000},
    {"cut at the block edges", {{0, 63}, {63, 1}, {64, 65}, {129, 4871}}, false, true, {},
     HASH_WHOLE, 5000},
    {"empty writes on the way", {{0, 10}, {10, 0}, {10, 4990}}, false, true, {}, HASH_WHOLE, 5000},
    {"not ended", {{0, 5000}}, false, false, {}, HASH_PARTIAL, 5000},
    {"a hole", {{0, 100}, {200, 100}}, false, true, {}, HASH_PARTIAL, 100},
    {"bytes written again", {{0, 100}, {50, 100}, {150, 4850}}, false, true, {}, HASH_PARTIAL, 100},
    {"the same write twice", {{0, 100}, {0, 100}}, false, true, {}, HASH_PARTIAL, 100},
    {"the head written last", {{100, 4900}, {0, 100}}, false, true, {}, HASH_PARTIAL, 0},
    {"the head written last, no end", {{100, 4900}}, false, false, {}, HASH_PARTIAL, 0},
    {"data let through unread", {{0, 100}}, true, true, {}, HASH_PARTIAL, 100},
    {"data after the end", {{0, 100}}, false, true, {{100, 10}}, HASH_PARTIAL, 100},
    {"an empty file", {}, false, true, {}, HASH_WHOLE, 0},
    {"no data and no end", {}, false, false, {}, HASH_NONE, 0},
};

void Feed(FileHash& h, const std::vector<Write>& writes) {
  for (const Write& w : writes) FileHashAdd(h, w.offset, kFile.data() + w.offset, w.len);
}

TEST(FileHash, Cases) {
  for (const HashCase& c : kCases) {
    FileHash h{};
    Feed(h, c.writes);
    if (c.unseen) FileHashUnseen(h);
    if (c.end) FileHashEnd(h);
    Feed(h, c.after_end);
    EXPECT_EQ(FileHashStateOf(h), c.state) << c.what;
    EXPECT_EQ(h.size, c.hashed) << c.what;
    EXPECT_EQ(Digest(h), Reference(kFile, c.hashed)) << c.what;
  }
}

// Writes in order, cut at random places (a byte at a time among them).
TEST(FileHash, InOrderCutAnywhere) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    FileHash h{};
    const uint32_t most = trial == 0 ? 1 : 1 + rng() % 700;
    for (uint32_t off = 0; off < kFile.size();) {
      uint32_t len = std::min<uint32_t>(1 + rng() % most, static_cast<uint32_t>(kFile.size()) - off);
      FileHashAdd(h, off, kFile.data() + off, len);
      off += len;
      // The digest along the way is of the bytes so far and leaves the hash going.
      if (rng() % 50 == 0) {
        EXPECT_EQ(Digest(h), Reference(kFile, off)) << trial;
      }
    }
    FileHashEnd(h);
    ASSERT_EQ(FileHashStateOf(h), HASH_WHOLE) << trial;
    EXPECT_EQ(Digest(h), Reference(kFile, kFile.size())) << trial;
  }
}

// The judge hashes what its data path sees, up to a refusal, and asks for an
// end entry only for a transfer that logged its pass.
struct JudgeCase {
  const char* what;
  const TransferPolicy* policy;
  Bytes head;            // replaces the file's first bytes
  std::vector<Write> writes;
  bool refused;
  bool end_entry;
  FileHashState state;   // after the end
  uint64_t hashed;
};

TEST(FileHash, ThroughTheJudge) {
  const Bytes mxf = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01, 0x01,
                     0x0d, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
  const Bytes exe = {'M', 'Z', 0x90, 0x00};
  const JudgeCase cases[] = {
      {"allowed, three writes", &kSmbTransfer, mxf, {{0, 10}, {10, 90}, {100, 4900}}, false, true,
       HASH_WHOLE, 5000},
      {"allowed, the head cut small", &kSmbTransfer, mxf, {{0, 3}, {3, 4997}}, false, true,
       HASH_WHOLE, 5000},
      {"refused head: the bytes seen", &kSmbTransfer, exe, {{0, 200}, {200, 4800}}, true, false,
       HASH_PARTIAL, 200},
      {"no pass entry logged", &kSmbVerify, mxf, {{0, 5000}}, false, false, HASH_WHOLE, 5000},
  };
  OtherMonitorParam param{};
  param.ftpcheckfilehead = 1;
  for (const JudgeCase& c : cases) {
    Bytes file = kFile;
    std::copy(c.head.begin(), c.head.end(), file.begin());
    TransferState state{};
    bool refused = false;
    for (const Write& w : c.writes)
      refused |= JudgeTransferData(state, *c.policy, param, "mxf", w.offset,
                                   file.data() + w.offset, w.len)
                     .verdict == Verdict::Block;
    TransferJudgement end = JudgeTransferEnd(state, *c.policy, param, "mxf");
    EXPECT_EQ(refused, c.refused) << c.what;
    EXPECT_EQ(end.end_entry, c.end_entry) << c.what;
    EXPECT_EQ(FileHashStateOf(state.hash), c.state) << c.what;
    EXPECT_EQ(state.hash.size, c.hashed) << c.what;
    EXPECT_EQ(Digest(state.hash), Reference(file, c.hashed)) << c.what;
  }
}

// With hashing off a file's size is still counted and no digest is made;
// a deny list hashes it whatever the setting; a file keeps the setting in
// force at its first byte.
TEST(FileHash, HashingOffCountsTheSize) {
  const Bytes file = File(3000);
  struct Case {
    const char* what;
    bool on_at_start, on_later, deny_list;
    FileHashState state;
  } cases[] = {
      {"off", false, false, false, HASH_NONE},
      {"off, a deny list", false, false, true, HASH_WHOLE},
      {"off at the first byte, on later", false, true, false, HASH_NONE},
      {"on at the first byte, off later", true, false, false, HASH_WHOLE},
  };
  OtherMonitorParam param{};
  const HashDigest other{};  // a denied digest no file here has
  std::vector<HashDigest> deny{other};
  for (const Case& c : cases) {
    SetFileHashing(c.on_at_start);
    HashLists lists{c.deny_list ? ViewOf(deny) : HashListView{}, HashListView{}};
    TransferState state{};
    JudgeTransferData(state, kSmbTransfer, param, "mxf", 0, file.data(), 1000, lists);
    SetFileHashing(c.on_later);
    JudgeTransferData(state, kSmbTransfer, param, "mxf", 1000, file.data() + 1000, 2000, lists);
    JudgeTransferEnd(state, kSmbTransfer, param, "mxf");
    EXPECT_EQ(FileHashStateOf(state.hash), c.state) << c.what;
    EXPECT_EQ(state.hash.size, 3000u) << c.what;
    if (c.state == HASH_WHOLE) {
      EXPECT_EQ(Digest(state.hash), Reference(file, 3000)) << c.what;
    }
  }
  SetFileHashing(true);
}

}  // namespace
