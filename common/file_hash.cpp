// The low-level SHA-256 calls keep the context inside the transfer's record,
// which the tables value-initialise and copy; the EVP API would put it on the
// heap with a pointer to free on every path a record leaves by.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "file_hash.h"

#include <atomic>

namespace {
std::atomic<bool> g_Hashing{true};
}  // namespace

void SetFileHashing(bool on) { g_Hashing.store(on, std::memory_order_relaxed); }
bool FileHashing() { return g_Hashing.load(std::memory_order_relaxed); }

void FileHashAdd(FileHash& h, uint64_t offset, const unsigned char* data, uint32_t len, bool hash) {
  if (h.partial || data == nullptr || len == 0) return;
  if (offset != h.size || h.ended) {
    h.partial = 1;
    return;
  }
  if (!h.started && !h.unhashed) {
    if (hash)
      SHA256_Init(&h.ctx);
    h.started = hash;
    h.unhashed = !hash;
  }
  if (h.started) SHA256_Update(&h.ctx, data, len);
  h.size += len;
}

void FileHashUnseen(FileHash& h) { h.partial = 1; }

void FileHashEnd(FileHash& h) { h.ended = 1; }

void FileHashDigest(const FileHash& h, unsigned char out[kFileHashBytes]) {
  SHA256_CTX c;
  if (h.started) {
    c = h.ctx;
  } else {
    SHA256_Init(&c);
  }
  SHA256_Final(out, &c);
}

FileHashState FileHashStateOf(const FileHash& h) {
  if (h.unhashed || (!h.started && !h.partial && !h.ended)) return HASH_NONE;
  return h.ended && !h.partial ? HASH_WHOLE : HASH_PARTIAL;
}
