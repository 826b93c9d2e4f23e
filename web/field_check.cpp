#include "field_check.h"

#include <cctype>
#include <cstring>

#include "db/db_rules.h"
#include "hash_list.h"
#include "system_uk.h"
#include "text_split.h"

namespace web {
namespace {

FieldProblem Bad(const char* key, std::string arg = "") { return FieldProblem{key, std::move(arg)}; }

// Nine digits at most keep the value inside 32 bits, so callers can convert it without an
// exception: "999999999" passes, while ten digits, a sign, a blank or an empty text fail.
bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Tokens as the shared splitter cuts them (empty ones dropped). Returns false
// when the text holds more than capacity tokens, which the readers ignore.
bool Split(const std::string& text, char sep, int capacity, std::vector<std::string>* out) {
  // The splitter gets one slot more than the capacity so that an overfull list shows itself: with
  // capacity 15, a sixteenth token makes n 16 and the result false.
  std::vector<TokenSlot> slots(static_cast<size_t>(capacity) + 1);
  std::memset(slots.data(), 0, slots.size() * sizeof(TokenSlot));
  int n = ConvertCharArraytoCharArray(text.c_str(), sep, slots.data(), capacity + 1, 0);
  out->clear();
  for (int i = 0; i < n; ++i) out->emplace_back(slots[static_cast<size_t>(i)]);
  return n <= capacity;
}

// Dotted quad written the plain way: four decimal octets 0..255, no leading zeros.
bool PlainDotted(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  // The bound includes text.size() so that a trailing dot is seen: "1.2.3.4." leads to a last,
  // empty part and is refused, as is an empty text.
  while (i <= text.size()) {
    size_t dot = text.find('.', i);
    std::string p = text.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (p.empty() || p.size() > 3 || !AllDigits(p) || (p.size() > 1 && p[0] == '0') || std::stoi(p) > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

std::string Dotted(const int32_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

FieldProblem CheckIpScope(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > 30) return Bad("too_long", "30");
  int32_t start[4], end[4];
  ConvertIpScopeFromchartoInt(text.c_str(), start, end);
  size_t dash = text.find('-');
  std::string first = text.substr(0, dash);
  // The parsed start is written back as text and must equal what was typed, so a start the
  // converter reads differently is refused.
  if (!PlainDotted(first) || Dotted(start) != first) return Bad("bad_scope");
  if (dash == std::string::npos) return {};
  std::string last = text.substr(dash + 1);
  if (!AllDigits(last) || (last.size() > 1 && last[0] == '0') || std::to_string(end[3]) != last ||
      end[3] > 255)
    return Bad("bad_scope");
  if (end[3] < start[3]) return Bad("scope_reversed");
  return {};
}

FieldProblem CheckIpAddress(const std::string& text) {
  if (text.empty()) return Bad("required");
  unsigned char ip[4] = {};
  // The engine compares terminal addresses with IfIPMatch2, whose reading of
  // "010" differs from the daemon's: only plain decimal octets are kept.
  IPConvert1(text.c_str(), ip);
  // The bytes one reader produced must match the same text in the other reader, which shows that
  // the two agree on the address.
  if (!PlainDotted(text) || IfIPMatch2(text.c_str(), ip) != 1) return Bad("bad_address");
  return {};
}

FieldProblem CheckPortList(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > 100) return Bad("too_long", "100");
  std::vector<std::string> tokens;
  if (!Split(text, ';', kMaxPortTokens, &tokens)) return Bad("too_many", std::to_string(kMaxPortTokens));
  // The text is cut a second time by the console's own splitter; a token that differs between the
  // two cuts is refused, since the readers would see something other than what was typed.
  std::vector<std::string> raw = SplitNonEmpty(text, ';');
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i >= raw.size() || raw[i] != tokens[i]) return Bad("bad_port", raw.size() > i ? raw[i] : "");
    const std::string& t = tokens[i];
    size_t dash = t.find('-');
    // A single port is handled as a range with equal ends: "21" gives a = b = "21". In "1-2-3" the
    // second part is "2-3", which fails the digit test.
    std::string a = t.substr(0, dash), b = dash == std::string::npos ? a : t.substr(dash + 1);
    if (!AllDigits(a) || !AllDigits(b) || std::stol(a) > 65535 || std::stol(b) > 65535 ||
        std::stol(a) > std::stol(b))
      return Bad("bad_port", t);
    // The engine's own reading of the token must accept both ends.
    TokenSlot one[1] = {};
    std::snprintf(one[0], sizeof one[0], "%s", t.c_str());
    if (IfPortMatch(one, 1, static_cast<int32_t>(std::stol(a))) != 1 ||
        IfPortMatch(one, 1, static_cast<int32_t>(std::stol(b))) != 1)
      return Bad("bad_port", t);
  }
  return {};
}

FieldProblem CheckProtocol(const std::string& text) {
  if (text.empty()) return {};
  // Fifteen characters and the terminator just fill probe below, so the comparison sees the whole
  // name.
  if (text.size() > 15) return Bad("too_long", "15");
  for (char c : text)
    if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '/' || c == '_'))
      return Bad("bad_protocol");
  // The packet's name is upper-cased before the comparison.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%s", text.c_str());
  if (IfProtocolMatch(text.c_str(), probe) != 1) return Bad("bad_protocol");
  return {};
}

FieldProblem CheckFileTypes(const std::string& text) {
  if (text.empty()) return {};
  std::vector<std::string> tokens;
  if (!Split(text, ';', 100, &tokens)) return Bad("too_many", "100");
  std::vector<std::string> raw = SplitNonEmpty(text, ';');
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& t = raw[i];
    // Extensions are compared cut to 10 characters, without the dot.
    if (t.size() > 10) return Bad("bad_filetype", t);
    // A dot is refused here too, so the type is written "mxf" and not ".mxf".
    for (char c : t)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return Bad("bad_filetype", t);
    std::string lower = t;
    // The matcher is asked with the lower-case form, so a type typed as "MXF" is kept only if the
    // list still matches "mxf".
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (IfFileTypeMatch(text.c_str(), lower.c_str()) != 1) return Bad("bad_filetype", t);
  }
  return {};
}

FieldProblem CheckFtpCmds(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > 100) return Bad("too_long", "100");
  std::vector<std::string> tokens;
  if (!Split(text, ';', 15, &tokens)) return Bad("too_many", "15");
  for (const std::string& t : SplitNonEmpty(text, ';')) {
    // FTP command verbs have three or four letters, so a longer token could not name one.
    if (t.size() > 4) return Bad("bad_ftpcmd", t);
    for (char c : t)
      if (!std::isalpha(static_cast<unsigned char>(c))) return Bad("bad_ftpcmd", t);
    std::string upper = t;
    // The probe is upper case, so "stor" is kept only if the matcher accepts "STOR" against the
    // list as typed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (IfFtpCmdMatch(text.c_str(), upper.c_str()) != 1) return Bad("bad_ftpcmd", t);
  }
  return {};
}

FieldProblem CheckMac(const std::string& text) {
  if (text.empty()) return {};
  unsigned char mac[6];
  unsigned v[6];
  char tail;
  // tail is filled only when something follows the sixth pair, so a count of exactly 6 means that
  // the text ended there.
  if (text.size() != 17 || std::sscanf(text.c_str(), "%2x-%2x-%2x-%2x-%2x-%2x%c", &v[0], &v[1], &v[2], &v[3],
                                       &v[4], &v[5], &tail) != 6)
    return Bad("bad_mac");
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(v[i]);
  // The loader lower-cases the text; the engine then compares it as "%02x-...".
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (IfMacMatch2(lower.c_str(), mac) != 1) return Bad("bad_mac");
  return {};
}

FieldProblem CheckSha256(const std::string& text) {
  unsigned char digest[32];
  return ParseHashHex(text, digest) ? FieldProblem{} : Bad("bad_sha256");
}

// Exactly eight characters are required, because CheckTimeRange compares the times as texts.
// Testing the first character of each pair for a digit refuses " 8:00:00" and signs, which sscanf
// would accept.
FieldProblem CheckClockTime(const std::string& text) {
  int h, m, s;
  char tail;
  if (text.size() != 8 || text[2] != ':' || text[5] != ':' ||
      std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &s, &tail) != 3 || h > 23 || m > 59 || s > 59 ||
      h < 0 || m < 0 || s < 0 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      !std::isdigit(static_cast<unsigned char>(text[3])) || !std::isdigit(static_cast<unsigned char>(text[6])))
    return Bad("bad_time");
  return {};
}

FieldProblem CheckTimeRange(const std::string& start, const std::string& end) {
  if (auto p = CheckClockTime(start); !p.ok()) return p;
  if (auto p = CheckClockTime(end); !p.ok()) return p;
  // The engine matches start <= now <= end as texts; a segment never wraps midnight.
  std::string seg = start + "-" + end;
  std::string at_start = start + "\n";
  // With fixed-width times the order of the texts is the order of the times. "08:00:00" to
  // "17:30:00" passes; equal ends, or "22:00:00" to "06:00:00", are refused. The matcher must also
  // accept the segment at its own start.
  if (!(start < end) || IfTimeSegMatchAt(seg.c_str(), at_start.c_str()) != 1) return Bad("time_reversed");
  return {};
}

FieldProblem CheckNumberList(const std::string& text, long lo, long hi, int capacity) {
  if (text.empty()) return {};
  std::vector<std::string> raw = SplitNonEmpty(text, ';');
  // Counting first gives a list that is too long its own reason; nums holds no more than capacity
  // numbers.
  if (static_cast<int>(raw.size()) > capacity) return Bad("too_many", std::to_string(capacity));
  std::vector<int32_t> nums(static_cast<size_t>(capacity));
  int n = ConvertCharArraytoIntArray(text.c_str(), ';', nums.data(), capacity);
  if (n != static_cast<int>(raw.size())) return Bad("bad_number_list");
  // Each number is written back and compared with its token, so "07" is refused: no number comes
  // back with a leading zero. The bounds lo and hi are inclusive.
  for (int i = 0; i < n; ++i)
    if (!AllDigits(raw[static_cast<size_t>(i)]) || std::to_string(nums[static_cast<size_t>(i)]) != raw[static_cast<size_t>(i)] ||
        nums[static_cast<size_t>(i)] < lo || nums[static_cast<size_t>(i)] > hi)
      return Bad("bad_number_list", raw[static_cast<size_t>(i)]);
  return {};
}

FieldProblem CheckTimeSegIds(const std::string& text, const std::vector<std::string>& known_ids) {
  // A lone "0" passes without being a known id; inside a list such as "0;3" it must be known like
  // the others.
  if (text.empty() || text == "0") return {};
  if (text.size() > 200) return Bad("too_long", "200");
  std::vector<std::string> tokens;
  if (!Split(text, ';', 15, &tokens)) return Bad("too_many", "15");
  for (const std::string& t : SplitNonEmpty(text, ';')) {
    bool found = false;
    for (const std::string& k : known_ids) found = found || k == t;
    if (!found) return Bad("unknown_timeseg", t);
  }
  return {};
}

std::string NormalizeSha256(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string NormalizeMac(const std::string& text) {
  if (text.size() != 17) return text;
  std::string out = text;
  for (size_t i = 2; i < 17; i += 3) {
    if (text[i] != ':' && text[i] != '-') return text;
    if (text[i] != text[2]) return text;  // one separator throughout
    out[i] = '-';
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string NormalizeTimeSegIds(const std::string& text,
                                const std::vector<std::pair<std::string, std::string>>& id_names) {
  if (text.empty() || text == "0") return text;
  std::string out;
  for (const std::string& t : SplitNonEmpty(text, ';')) {
    std::string id = t;
    for (const auto& [sid, name] : id_names) {
      bool same_number = AllDigits(t) && AllDigits(sid) && t.size() <= 8 && std::stol(t) == std::stol(sid);
      if (sid == t || same_number || name == t) {
        id = sid;
        break;
      }
    }
    out += (out.empty() ? "" : ";") + id;
  }
  return out;
}

// The sign is taken off before the digit test, which accepts none, and put back afterwards. *value
// is written only on success and may be null; a value outside the bounds returns them as the
// argument, such as "1..500".
FieldProblem CheckInteger(const std::string& text, long lo, long hi, long* value) {
  std::string t = text;
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t = t.substr(1);
  if (!AllDigits(t)) return Bad("bad_number");
  long v = std::stol(t) * (neg ? -1 : 1);
  if (v < lo || v > hi) return Bad("out_of_range", std::to_string(lo) + ".." + std::to_string(hi));
  if (value) *value = v;
  return {};
}

}  // namespace web
