// The completed-task list at rest: "completed.cfg" in the data folder, one
// line per task that ended done, so the list survives a restart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hadlex {

inline constexpr const char* kCompletedFile = "completed.cfg";

// One row of the completed window.
struct CompletedRecord {
  std::string name;
  int64_t size = 0;
  int direction = 0;
  std::string sourceFolder, destFolder;
  std::string finished;  // "%04d-%02d-%02d %02d:%02d:%02d"
  int elapsedSeconds = 0;
  int unverified = 0;  // went across without the gateway's verdict
  std::string sha256;  // of the delivered file, 64 hex digits; empty when not known
};

// Fields are separated by tabs; a tab or line end inside a text becomes a
// blank. Lines of an older list lack the last fields (unverified 0, no
// checksum); lines with another number of fields are skipped.
std::string CompletedLine(const CompletedRecord& r);
bool ParseCompletedLine(const std::string& line, CompletedRecord& out);
std::vector<CompletedRecord> LoadCompleted(const std::filesystem::path& file);
// Written to a temporary file and put in place, so a crash leaves the old list.
bool SaveCompleted(const std::filesystem::path& file, const std::vector<CompletedRecord>& records);

}  // namespace hadlex
