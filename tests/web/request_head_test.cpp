// When the console listener may hand a request to a worker.
#include <gtest/gtest.h>

#include <string>

#include "request_head.h"

namespace {

using web::JudgeRequestHead;
using web::RequestHead;

// The judge sees the bytes read so far and says whether to wait, hand on or refuse. Where waiting
// for a body is pointless, as with chunked or oversized ones, the request counts as complete at
// the end of its header.
TEST(RequestHead, WholeHeaderAndDeclaredBodyFirst) {
  web::HeadLimits limits;
  // The request line is not counted: three lines after it pass, and a fourth is too large even
  // before the blank line arrives.
  limits.max_lines = 3;
  limits.max_bytes = 200;
  // A declared 5 waits for its five bytes, but 11 is complete at once with length 39, the header
  // alone.
  limits.max_body = 10;
  // This is 27 bytes long. Sent twice in one buffer, it must still give length 27, leaving the
  // second request unread.
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    RequestHead::Kind kind;
    size_t length;
  } cases[] = {
      {"header without its end", "GET / HTTP/1.1\r\nHost: a\r\n", RequestHead::kIncomplete, 0},
      {"whole header", get, RequestHead::kComplete, get.size()},
      {"a pipelined second request stays behind", get + get, RequestHead::kComplete, get.size()},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", RequestHead::kComplete, 24},
      {"body not all there", "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nab", RequestHead::kIncomplete, 0},
      {"body all there", "POST / HTTP/1.1\r\nContent-Length:  5 \r\n\r\nabcde", RequestHead::kComplete, 45},
      {"body over the limit: the parser refuses it", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       RequestHead::kComplete, 39},
      {"chunked: handed on at the header", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5",
       RequestHead::kComplete, 47},
      {"a client waiting to be told to go on", "POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       RequestHead::kComplete, 60},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", RequestHead::kComplete, 39},
      {"three header lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", RequestHead::kComplete, 36},
      {"four header lines", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", RequestHead::kTooLarge, 0},
      {"four lines, the end not yet read", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", RequestHead::kTooLarge, 0},
      {"header bytes over the limit", "GET / HTTP/1.1\r\nA: " + std::string(200, 'a'), RequestHead::kTooLarge, 0},
  };
  for (const Case& k : cases) {
    RequestHead r = JudgeRequestHead(k.bytes, limits);
    EXPECT_EQ(r.kind, k.kind) << k.what;
    // Length has a meaning for a complete request only; the zeros in the other rows are not
    // compared.
    if (k.kind == RequestHead::kComplete) {
      EXPECT_EQ(r.length, k.length) << k.what;
    }
  }
}

}  // namespace
