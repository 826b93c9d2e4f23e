// SHA-256 of a file as it is copied, chunk by chunk, so that a user can hold
// the delivered file against the gateway's log without reading it again.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace hadlex {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // 64 lower-case hexadecimal digits; the hash takes no more data after this.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hadlex
