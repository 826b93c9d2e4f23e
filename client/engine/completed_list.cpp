#include "completed_list.h"

#include <fstream>
#include <system_error>

#include "field_split.h"

namespace hadlex {

namespace {

constexpr size_t kOldFields = 7;
constexpr size_t kFields = 9;

std::string Clean(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}


}  // namespace

std::string CompletedLine(const CompletedRecord& r) {
  return Clean(r.name) + '\t' + std::to_string(r.size) + '\t' + std::to_string(r.direction) + '\t' +
         Clean(r.sourceFolder) + '\t' + Clean(r.destFolder) + '\t' + Clean(r.finished) + '\t' +
         std::to_string(r.elapsedSeconds) + '\t' + std::to_string(r.unverified) + '\t' + Clean(r.sha256);
}

bool ParseCompletedLine(const std::string& line, CompletedRecord& out) {
  auto f = SplitAt(line, '\t');
  if (f.size() < kOldFields || f.size() > kFields || f[0].empty()) return false;
  out.name = f[0];
  out.size = std::strtoll(f[1].c_str(), nullptr, 10);
  out.direction = static_cast<int>(std::strtol(f[2].c_str(), nullptr, 10));
  out.sourceFolder = f[3];
  out.destFolder = f[4];
  out.finished = f[5];
  out.elapsedSeconds = static_cast<int>(std::strtol(f[6].c_str(), nullptr, 10));
  out.unverified = f.size() > kOldFields && f[7] == "1" ? 1 : 0;
  out.sha256 = f.size() > kOldFields + 1 ? f[8] : std::string();
  return true;
}

std::vector<CompletedRecord> LoadCompleted(const std::filesystem::path& file) {
  std::vector<CompletedRecord> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    CompletedRecord r;
    if (ParseCompletedLine(line, r)) out.push_back(std::move(r));
  }
  return out;
}

bool SaveCompleted(const std::filesystem::path& file, const std::vector<CompletedRecord>& records) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const auto& r : records) out << CompletedLine(r) << '\n';
    if (!out) return false;
  }
  std::error_code ec;
  // The block above has closed the stream, so its buffered text was flushed before the rename.
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

}  // namespace hadlex
