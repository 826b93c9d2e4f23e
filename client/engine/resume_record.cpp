#include "resume_record.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "field_split.h"

namespace hadlex {

namespace {


int64_t Number(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

}  // namespace

std::string FormatResumeRecord(const ResumeRecord& r) {
  std::ostringstream out;
  out << r.name << ',' << r.fullPath << ',' << r.created << ',' << r.modified << ',' << r.targetFolder << ','
      << r.sourceFolder << ',' << r.size << ',' << r.isFolder << ',' << r.isLoop << ',' << r.destFolderText
      << ',' << r.loopInterval << ',' << r.direction << ',' << r.bytesDone << ',' << r.state << ','
      << r.percent << ',' << r.destHost << ',' << r.password << ',' << r.destUser << ',' << r.destFolder
      << ',' << r.destModified << ',' << r.destCreated;
  return out.str();
}

std::optional<ResumeRecord> ParseResumeRecord(const std::string& line) {
  if (line.empty() || std::count(line.begin(), line.end(), ',') != kResumeFields - 1) return std::nullopt;
  auto f = SplitAt(line, ',');
  ResumeRecord r;
  r.name = f[0];
  r.fullPath = f[1];
  r.created = f[2];
  r.modified = f[3];
  r.targetFolder = f[4];
  r.sourceFolder = f[5];
  r.size = Number(f[6]);
  r.isFolder = static_cast<int>(Number(f[7]));
  r.isLoop = static_cast<int>(Number(f[8]));
  r.destFolderText = f[9];
  r.loopInterval = Number(f[10]);
  r.direction = static_cast<int>(Number(f[11]));
  r.bytesDone = Number(f[12]);
  r.state = static_cast<int>(Number(f[13]));
  r.percent = static_cast<int>(Number(f[14]));
  r.destHost = f[15];
  r.password = f[16];
  r.destUser = f[17];
  r.destFolder = f[18];
  r.destModified = f[19];
  r.destCreated = f[20];
  return r;
}

std::string FormatQueueRecord(const QueueRecord& r) {
  return "1," + std::to_string(r.state) + ',' + std::to_string(r.verdict) + ',' + std::to_string(r.elapsedSeconds) +
         ',' + FormatResumeRecord(r.task);
}

std::optional<QueueRecord> ParseQueueRecord(const std::string& line) {
  // The version word and three numbers, then a resume line.
  size_t at = 0;
  std::string head[4];
  for (std::string& h : head) {
    const size_t comma = line.find(',', at);
    if (comma == std::string::npos) return std::nullopt;
    h = line.substr(at, comma - at);
    at = comma + 1;
  }
  if (head[0] != "1") return std::nullopt;
  auto task = ParseResumeRecord(line.substr(at));
  if (!task) return std::nullopt;
  QueueRecord r;
  r.state = static_cast<int>(Number(head[1]));
  r.verdict = static_cast<int>(Number(head[2]));
  r.elapsedSeconds = static_cast<int>(Number(head[3]));
  r.task = std::move(*task);
  return r;
}

}  // namespace hadlex
