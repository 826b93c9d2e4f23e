// Lists of file hashes (SHA-256) the administrator denies or allows. A list
// is a sorted array of distinct 32-byte digests: a lookup is a binary search
// over it, with no allocation and no lock, from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zel_records.h"

struct HashDigest {
  unsigned char b[32];
};
static_assert(sizeof(HashDigest) == 32);

// A sorted list owned elsewhere (the engine's snapshot, the daemon's copy).
struct HashListView {
  const HashDigest* digests = nullptr;
  uint32_t count = 0;
  bool empty() const { return count == 0; }
  bool Contains(const unsigned char digest[32]) const;
};

struct HashLists {
  HashListView deny;
  HashListView allow;
};

// Sorts the list and drops repeats, so a view of it can be searched.
void SortHashList(std::vector<HashDigest>* list);
HashListView ViewOf(const std::vector<HashDigest>& sorted);

// The lists in force in this process: in the engine those of the snapshot
// the calling thread reads (so call it inside a read section), in the daemon
// the lists last pushed. Empty until a source is set.
HashLists CurrentHashLists();
void SetHashListSource(HashLists (*source)());

// 64 hex digits in either case, nothing else.
bool ParseHashHex(std::string_view text, unsigned char out[32]);

// The channel messages that carry one list (MSG_HASH_LIST): 30 digests a
// message, at least one message, so an empty list replaces the engine's too.
std::vector<KernelMessage> HashListMessages(HashListKind kind, const std::vector<HashDigest>& list);
