// The cut-transfer target's properties in the plain and sanitizer builds: its
// seed inputs, then seeded random ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "stream_fuzz.h"

namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) out += {digits[ch >> 4], digits[ch & 15]};
  return out;
}

// What broke (stream_fuzz.h), or empty.
std::string Judge(const std::string& input) {
  return streamfuzz::JudgeCutTransfer(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

const fs::path kCorpus = fs::path(ZEL_SOURCE_DIR) / "tests/kernel/pipeline/stream_corpus";

TEST(StreamFuzzInputs, SeedInputsKeepTheProperties) {
  size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    EXPECT_EQ(Judge(Slurp(entry.path())), "") << entry.path().filename();
    ++seen;
  }
  EXPECT_GT(seen, 0u) << "no seed inputs in " << kCorpus;
}

TEST(StreamFuzzInputs, RandomCutsKeepTheProperties) {
  std::mt19937 rng(33);
  for (int n = 0; n < 400; ++n) {
    std::string input(5 + rng() % 240, '\0');
    for (char& ch : input) ch = static_cast<char>(rng());
    const std::string broken = Judge(input);
    EXPECT_EQ(broken, "") << "input " << Hex(input);
    if (!broken.empty()) break;  // one input is enough to follow
  }
}

// Bytes judged before a window the kernel passed unread, sent again
// changed, are refused (the input that once let them by).
TEST(StreamFuzzInputs, AChangedCopyOfBytesBeforeAWindowIsRefused) {
  EXPECT_EQ(Judge(Slurp(kCorpus / "kept_moved_2")), "");
}

}  // namespace
