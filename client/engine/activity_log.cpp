#include "activity_log.h"

namespace hadlex {

const char* LevelTag(int) { return "[WAR]"; }
int NormalLevel(int l) { return l; }
unsigned LevelColour(int) { return 0; }
std::string EventLabel(int) { return {}; }
std::string NowText() { return {}; }
std::string TodayText() { return {}; }
ActivityLog::ActivityLog(std::filesystem::path f, NoticeSink* s) : folder_(std::move(f)), sink_(s) {}
ActivityLog::~ActivityLog() = default;
void ActivityLog::Start(int) {}
void ActivityLog::Write(std::string_view, int) {}
void ActivityLog::WriteTaskEvent(int, std::string_view, std::string_view, std::string_view, bool, int, int) {}
void ActivityLog::WriteFileEvent(int, std::string_view, std::string_view, std::string_view) {}
void ActivityLog::Flush() {}
void ActivityLog::Close() {}
int ActivityLog::ScanFiles() { return 0; }
std::vector<std::string> ActivityLog::LogFiles() const { return {}; }
int ActivityLog::LoadFile(const std::filesystem::path&, std::vector<LogEntry>&) { return -1; }
void ActivityLog::ClearFile(const std::string&) {}
void ActivityLog::SetNoticeSink(NoticeSink* s) { sink_ = s; }
std::filesystem::path ActivityLog::FilePath() const { return folder_; }
size_t ActivityLog::PendingCount() const { return 0; }
bool ActivityLog::ParseLine(std::string_view, LogEntry&) { return false; }
std::string ActivityLog::FormatLine(const LogEntry&) { return {}; }
void ActivityLog::Prune(int) {}

}  // namespace hadlex
