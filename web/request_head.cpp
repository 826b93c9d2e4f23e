#include "request_head.h"

#include <cctype>
#include <string>

namespace web {
namespace {

bool SameNameCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// The declared body length; -1 when there is none to wait for (chunked, not a
// plain number: the parser behind answers those; or a client waiting to be
// told to go on, which the parser does).
long long BodyLength(std::string_view header) {
  long long length = 0;
  size_t at = header.find('\n');  // past the request line
  while (at != std::string_view::npos && at + 1 < header.size()) {
    size_t end = header.find('\n', at + 1);
    std::string_view line = header.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (SameNameCase(name, "Transfer-Encoding") || SameNameCase(name, "Expect")) return -1;
    if (!SameNameCase(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 18) return -1;
    long long n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    length = n;
  }
  return length;
}

}  // namespace

RequestHead JudgeRequestHead(std::string_view bytes, const HeadLimits& limits) {
  RequestHead r;
  // The header ends at an empty line (CRLF or a bare LF).
  size_t end = std::string_view::npos, lines = 0;
  for (size_t i = 0; i < bytes.size() && i < limits.max_bytes; ++i) {
    if (bytes[i] != '\n') continue;
    if (i >= 1 && bytes[i - 1] == '\n') end = i + 1;
    else if (i >= 2 && bytes[i - 1] == '\r' && bytes[i - 2] == '\n') end = i + 1;
    if (end != std::string_view::npos) break;
    if (++lines > limits.max_lines + 1) {
      r.kind = RequestHead::kTooLarge;
      return r;
    }
  }
  if (end == std::string_view::npos) {
    if (bytes.size() >= limits.max_bytes) r.kind = RequestHead::kTooLarge;
    return r;
  }
  long long body = BodyLength(bytes.substr(0, end));
  size_t want = end + (body > 0 && static_cast<unsigned long long>(body) <= limits.max_body ? static_cast<size_t>(body) : 0);
  if (bytes.size() < want) return r;
  r.kind = RequestHead::kComplete;
  r.length = want;
  return r;
}

}  // namespace web
