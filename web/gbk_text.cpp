#include "gbk_text.h"

#include <cstdio>
#include <vector>

#include "system_uk.h"

namespace web {

namespace {

// The database's GBK is two-byte sequences over ASCII: the converter's single
// byte 0x80 for the euro sign is not part of it and would be stored as '?'.
bool IsStorableGbk(std::string_view g) {
  for (size_t i = 0; i < g.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(g[i]);
    if (c < 0x80) continue;
    if (c == 0x80 || c == 0xFF || i + 1 >= g.size()) return false;
    unsigned char t = static_cast<unsigned char>(g[++i]);
    if (t < 0x40 || t == 0x7F || t == 0xFF) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Utf8ToGbk(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  std::vector<char> out(utf8.size() * 2 + 4);
  if (code_convert("utf-8", "gbk", utf8.data(), utf8.size(), out.data(), out.size()) != 0)
    return std::nullopt;
  std::string g(out.data());
  if (!IsStorableGbk(g)) return std::nullopt;
  return g;
}

std::string GbkToUtf8(std::string_view gbk) {
  std::string result;
  {
    std::vector<char> all(gbk.size() * 2 + 4);
    if (code_convert("gbk", "utf-8", gbk.data(), gbk.size(), all.data(), all.size()) == 0)
      return std::string(all.data());
  }
  std::vector<char> out(8);
  size_t i = 0;
  // One character at a time, so that one bad byte spoils only itself.
  while (i < gbk.size()) {
    unsigned char c = static_cast<unsigned char>(gbk[i]);
    size_t n = c < 0x80 ? 1 : 2;
    if (c < 0x80) {
      result += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + n <= gbk.size() &&
        code_convert("gbk", "utf-8", gbk.data() + i, n, out.data(), out.size()) == 0) {
      result += out.data();
      i += n;
    } else {
      // Shown as the daemon writes a name's invalid bytes, so what they were
      // stays readable.
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02X", c);
      result += text;
      ++i;
    }
  }
  return result;
}

size_t Utf8Length(std::string_view utf8) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx; skipping them counts each character once.
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace web
