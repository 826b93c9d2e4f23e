// What a deny list costs the judge: a 1 MiB file judged in segment-sized and
// in write-sized calls, with a list of 0, 1 and 100 000 hashes (none of them
// the file's, so every call finalizes its copy of the hash and looks it up).
// Read the ratios of the same call size side by side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "hash_list.h"
#include "transfer_judge.h"

namespace {

constexpr uint32_t kFileBytes = 1 << 20;

const std::vector<unsigned char>& File() {
  static const std::vector<unsigned char> f = [] {
    std::vector<unsigned char> b(kFileBytes);
    std::mt19937 rng(5);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    const unsigned char head[] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01};
    std::copy(std::begin(head), std::end(head), b.begin());
    return b;
  }();
  return f;
}

const std::vector<HashDigest>& List(size_t n) {
  static std::vector<HashDigest> lists[3];
  std::vector<HashDigest>& l = lists[n == 0 ? 0 : n == 1 ? 1 : 2];
  if (l.size() != n) {
    std::mt19937 rng(9);
    l.resize(n);
    for (auto& d : l)
      for (auto& c : d.b) c = static_cast<unsigned char>(rng());
    SortHashList(&l);
  }
  return l;
}

void BM_JudgeFileWithDenyList(benchmark::State& state) {
  const auto entries = static_cast<size_t>(state.range(0));
  const auto chunk = static_cast<uint32_t>(state.range(1));
  const HashLists lists{ViewOf(List(entries)), {}};
  OtherMonitorParam param{};
  param.ftpcheckfilehead = 1;
  const std::vector<unsigned char>& file = File();
  for (auto _ : state) {
    TransferState t{};
    for (uint32_t at = 0; at < kFileBytes; at += chunk) {
      const uint32_t n = std::min(chunk, kFileBytes - at);
      TransferJudgement j = JudgeTransferData(t, kSmbTransfer, param, "mxf", at, file.data() + at, n, lists);
      benchmark::DoNotOptimize(j);
    }
    benchmark::DoNotOptimize(JudgeTransferEnd(t, kSmbTransfer, param, "mxf"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_JudgeFileWithDenyList)
    ->ArgNames({"entries", "call_bytes"})
    ->Args({0, 1448})
    ->Args({1, 1448})
    ->Args({100000, 1448})
    ->Args({0, 65536})
    ->Args({1, 65536})
    ->Args({100000, 65536});

// The lookup alone, in a list of 100 000.
void BM_HashListLookup(benchmark::State& state) {
  const std::vector<HashDigest>& l = List(static_cast<size_t>(state.range(0)));
  const HashListView view = ViewOf(l);
  std::mt19937 rng(11);
  HashDigest probe{};
  for (auto& c : probe.b) c = static_cast<unsigned char>(rng());
  for (auto _ : state) {
    probe.b[0]++;
    benchmark::DoNotOptimize(view.Contains(probe.b));
  }
}
BENCHMARK(BM_HashListLookup)->Arg(1)->Arg(100000);

}  // namespace
