// Whether the bytes read so far hold a whole request the workers may take:
// the header complete (within its limits) and a body of a declared length.
#pragma once

#include <cstddef>
#include <string_view>

namespace web {

struct HeadLimits {
  size_t max_lines = 100;         // header lines after the request line
  size_t max_bytes = 16 * 1024;   // the request line and header together
  size_t max_body = 64 * 1024;    // bodies up to this are waited for whole
};

struct RequestHead {
  enum Kind { kIncomplete, kComplete, kTooLarge } kind = kIncomplete;
  // kComplete: bytes to have read before the request is handed on (the
  // header, and a body of a declared length within max_body).
  size_t length = 0;
};

RequestHead JudgeRequestHead(std::string_view bytes, const HeadLimits& limits);

}  // namespace web
