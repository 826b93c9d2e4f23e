#include "checksum.h"

#include <sodium.h>

namespace hadlex {

struct Sha256::State {
  crypto_hash_sha256_state s;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { crypto_hash_sha256_init(&state_->s); }

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t size) {
  crypto_hash_sha256_update(&state_->s, static_cast<const unsigned char*>(data), size);
}

std::string Sha256::Hex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_->s, digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace hadlex
