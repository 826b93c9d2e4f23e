/*
 * Fetches a metrics page over plain HTTP and turns its text into samples. FetchMetrics splits the
 * URL, does one GET with short timeouts and hands the body to ParsePrometheusText. That walks the
 * text line by line, moving one index past the name, the label set and the value in turn; a line
 * that fails at one of these stages is dropped and its neighbours are kept.
 */
#include "metrics.h"

#include <httplib.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace web {
namespace {

// A digit is accepted only after the first character, so a name cannot start like a number. Metric
// names and label names share this test.
bool NameChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// Reads {a="x",b="y"} from pos; false on a malformed set.
bool ParseLabels(const std::string& line, size_t* pos, std::map<std::string, std::string>* labels) {
  // *pos stands on '{' at entry. It moves past '}' only on success, so a failed set leaves the
  // caller's index alone.
  size_t i = *pos + 1;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
    if (i >= line.size()) return false;
    if (line[i] == '}') {
      *pos = i + 1;
      return true;
    }
    size_t k = i;
    while (i < line.size() && NameChar(line[i], i == k)) ++i;
    std::string key = line.substr(k, i - k);
    while (i < line.size() && line[i] == ' ') ++i;
    if (key.empty() || i >= line.size() || line[i] != '=') return false;
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '"') return false;
    ++i;
    std::string value;
    while (i < line.size() && line[i] != '"') {
      // A backslash takes the next character as it is, except that n becomes a newline. An escaped
      // quote therefore does not end the value: a\"b reads as a"b.
      if (line[i] == '\\' && i + 1 < line.size()) {
        char e = line[++i];
        value += e == 'n' ? '\n' : e;
      } else {
        value += line[i];
      }
      ++i;
    }
    if (i >= line.size()) return false;
    ++i;
    (*labels)[key] = value;
  }
}

bool ParseValue(const std::string& text, double* out) {
  if (text == "+Inf" || text == "Inf") *out = HUGE_VAL;
  else if (text == "-Inf") *out = -HUGE_VAL;
  else if (text == "NaN") *out = NAN;
  else {
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    // The whole token must be a number: 1.5e3 gives 1500, while 12abc and an empty token are
    // refused.
    if (end == text.c_str() || *end != '\0') return false;
  }
  return true;
}

}  // namespace

std::vector<MetricSample> ParsePrometheusText(const std::string& text) {
  std::vector<MetricSample> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] == '#') continue;
    size_t start = i;
    while (i < line.size() && NameChar(line[i], i == start)) ++i;
    MetricSample s;
    s.name = line.substr(start, i - start);
    if (s.name.empty()) continue;
    if (i < line.size() && line[i] == '{' && !ParseLabels(line, &i, &s.labels)) continue;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Only the token up to the next blank is the value. In "up 1 1700" the value is 1 and the
    // timestamp behind it is left unread.
    size_t v = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (!ParseValue(line.substr(v, i - v), &s.value)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool FetchMetrics(const std::string& url, std::vector<MetricSample>* out, std::string* error) {
  out->clear();
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) {
    *error = "not an http:// address";
    return false;
  }
  size_t slash = url.find('/', scheme.size());
  std::string hostport = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  std::string path = slash == std::string::npos ? "/metrics" : url.substr(slash);
  httplib::Client cli("http://" + hostport);
  cli.set_connection_timeout(1, 0);
  cli.set_read_timeout(2, 0);
  auto res = cli.Get(path.c_str());
  if (!res) {
    *error = httplib::to_string(res.error());
    return false;
  }
  if (res->status != 200) {
    *error = "status " + std::to_string(res->status);
    return false;
  }
  *out = ParsePrometheusText(res->body);
  return true;
}

}  // namespace web
