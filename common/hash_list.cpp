#include "hash_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

bool Less(const HashDigest& a, const HashDigest& b) { return std::memcmp(a.b, b.b, 32) < 0; }
bool Same(const HashDigest& a, const HashDigest& b) { return std::memcmp(a.b, b.b, 32) == 0; }

std::atomic<HashLists (*)()> g_Source{nullptr};

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HashListView::Contains(const unsigned char digest[32]) const {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(digests[mid].b, digest, 32);
    if (c == 0) return true;
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return false;
}

void SortHashList(std::vector<HashDigest>* list) {
  std::sort(list->begin(), list->end(), Less);
  list->erase(std::unique(list->begin(), list->end(), Same), list->end());
}

HashListView ViewOf(const std::vector<HashDigest>& sorted) {
  return HashListView{sorted.data(), static_cast<uint32_t>(sorted.size())};
}

HashLists CurrentHashLists() {
  auto source = g_Source.load(std::memory_order_acquire);
  return source ? source() : HashLists{};
}

void SetHashListSource(HashLists (*source)()) { g_Source.store(source, std::memory_order_release); }

bool ParseHashHex(std::string_view text, unsigned char out[32]) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = Nibble(text[2 * i]), lo = Nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::vector<KernelMessage> HashListMessages(HashListKind kind, const std::vector<HashDigest>& list) {
  std::vector<KernelMessage> out;
  const auto total = static_cast<uint32_t>(list.size());
  uint32_t first = 0;
  do {
    const uint32_t n = std::min<uint32_t>(total - first, kHashDigestsPerMsg);
    KernelMessage m{};
    m.type = MSG_HASH_LIST;
    m.count = static_cast<int32_t>(n);
    const HashListHeader head{kind, first, total};
    std::memcpy(m.body, &head, sizeof head);
    if (n > 0) std::memcpy(m.body + sizeof head, list.data() + first, n * sizeof(HashDigest));
    out.push_back(m);
    first += n;
  } while (first < total);
  return out;
}
