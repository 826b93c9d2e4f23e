// Splits a line of a data file at every separator (empty fields kept).
#pragma once

#include <string>
#include <vector>

namespace hadlex {

inline std::vector<std::string> SplitAt(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = line.find(sep, from);
    out.push_back(line.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return out;
}

}  // namespace hadlex
