// The seam between the engine and whatever shows things to the user.
//
// The engine never opens a window: it raises notices and asks questions
// through a NoticeSink. The desktop UI implements one; ConsoleNoticeSink serves
// the command-line programs and RecordingNoticeSink serves tests.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hadlex {

class CTask;
struct LogEntry;

// Notice codes shared with the UI (the numbers are the window messages the
// windows have always used).
enum NoticeCode : int {
  kNoticeTaskAdded = 1026,
  kNoticeTaskChanged = 1028,
  kNoticeTaskDone = 1029,
  kNoticeTaskFailed = 1030,
  kNoticeCompletedAdd = 1032,
  kNoticeRefreshAfterStop = 1033,
  kNoticeRefreshAfterDone = 1034,
  kNoticeLogEntry = 1037,
  kNoticeSitesChanged = 1042,
  kNoticeAfterAll = 1043,
  kNoticeRunFinished = 1044,
  kNoticeGatewayReachable = 1048,
  kNoticeGatewayLost = 1049,
  // A file went across without the gateway's verdict (no contact with it).
  kNoticeUnverified = 1051,
};

// Message box titles.
inline constexpr const char* kTitleInfo = "提示";
inline constexpr const char* kTitleWarning = "警告";
inline constexpr const char* kTitleConfirm = "确认";

enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel };
enum class Answer { Ok, Cancel, Yes, No, Timeout, Rename };

// One question or message box. A timeout of zero waits for the user; with a
// timeout the sink answers `onTimeout` by itself when it runs out.
struct Question {
  std::string text;
  std::string title = kTitleInfo;
  Buttons buttons = Buttons::Ok;
  std::chrono::milliseconds timeout{0};
  Answer onTimeout = Answer::Timeout;
  std::string kind;   // which dialog, e.g. "overwrite"; empty for a plain box
  std::string input;  // prefilled text for a question that takes text
};

struct Reply {
  Answer answer = Answer::Ok;
  std::string input;  // the typed text (e.g. a new file name)
};

class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  // 1048 / 1049: the gateway answered a heartbeat / was lost. No parameters.
  virtual void GatewayNotice(int code) { (void)code; }
  // 1037: a copy of a log entry just made; the sink owns the copy.
  virtual void LogNotice(const LogEntry& entry);
  // 1042: the site list changed, site lists must be refreshed.
  virtual void SitesChanged() {}
  // 1026..1032: a notice about one task, carrying a shared reference to it.
  virtual void TaskNotice(int code, const std::shared_ptr<CTask>& task) {
    (void)code;
    (void)task;
  }
  // Notices without a parameter (1033, 1034, 1043, 1044, ...).
  virtual void Notice(int code) { (void)code; }
  // A message box or a question; blocks until answered (or timed out).
  virtual Reply Ask(const Question& q);

  // Convenience: a plain box with an OK button.
  void ShowMessage(const std::string& text, const std::string& title = kTitleInfo);
};

// Prints notices and boxes to standard error; answers every question with its
// timeout answer when it has one, else Ok/Yes.
class ConsoleNoticeSink : public NoticeSink {
 public:
  void GatewayNotice(int code) override;
  void LogNotice(const LogEntry& entry) override;
  void SitesChanged() override;
  void Notice(int code) override;
  Reply Ask(const Question& q) override;
  // Echo log entries (off by default: the log file has them).
  bool echoLog = false;
};

// Records everything, answers questions from a script. Thread-safe.
class RecordingNoticeSink : public NoticeSink {
 public:
  struct Record {
    int code = 0;
    std::shared_ptr<CTask> task;
  };
  void GatewayNotice(int code) override;
  void LogNotice(const LogEntry& entry) override;
  void SitesChanged() override;
  void TaskNotice(int code, const std::shared_ptr<CTask>& task) override;
  void Notice(int code) override;
  Reply Ask(const Question& q) override;

  // Answers given in order; when none is left the question's timeout answer
  // (or Ok/Yes) is given.
  void Script(Reply r);
  std::vector<Record> Records() const;
  std::vector<Question> Questions() const;
  std::vector<std::string> LogTexts() const;
  int Count(int code) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::vector<Question> questions_;
  std::vector<std::string> logTexts_;
  std::deque<Reply> script_;
};

// The answer a sink gives when nobody answers: the timeout answer, else the
// affirmative button of the box.
Reply DefaultReply(const Question& q);

}  // namespace hadlex
