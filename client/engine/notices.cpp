/*
 * Supplies the behaviour of notice sinks that have no window. A question that nobody answers goes
 * through DefaultReply, which picks a reply at once instead of waiting. The console sink prints to
 * standard error; the recording sink stores what it is given under mu_ and hands out copies, so a
 * test can read them while other threads still raise notices.
 */
#include "notices.h"

#include <cstdio>

#include "activity_log.h"

namespace hadlex {

Reply DefaultReply(const Question& q) {
  Reply r;
  // The timeout decides only when onTimeout names a real answer: YesNo with 5 s and No gives No,
  // while YesNo without a timeout gives Yes.
  if (q.timeout.count() > 0 && q.onTimeout != Answer::Timeout) {
    r.answer = q.onTimeout;
  } else if (q.buttons == Buttons::YesNo || q.buttons == Buttons::YesNoCancel) {
    r.answer = Answer::Yes;
  } else {
    r.answer = Answer::Ok;
  }
  // Hands the prefilled text back, as if the user had accepted it unchanged.
  r.input = q.input;
  return r;
}

void NoticeSink::LogNotice(const LogEntry& entry) { (void)entry; }

Reply NoticeSink::Ask(const Question& q) { return DefaultReply(q); }

void NoticeSink::ShowMessage(const std::string& text, const std::string& title) {
  Question q;
  q.text = text;
  q.title = title;
  // A virtual call, so the box appears in the derived sink's own way; the reply is dropped.
  Ask(q);
}

void ConsoleNoticeSink::GatewayNotice(int code) {
  // Any code other than kNoticeGatewayReachable prints the lost message.
  std::fprintf(stderr, "%s\n",
               code == kNoticeGatewayReachable ? "设备:[已连接至ZEL!]"
                                               : "设备:[与ZEL失去通信连接,请检查网络连接是否正常!]");
}

void ConsoleNoticeSink::LogNotice(const LogEntry& entry) {
  if (echoLog) std::fprintf(stderr, "%s %s\n", entry.time.c_str(), entry.text.c_str());
}

void ConsoleNoticeSink::SitesChanged() {}

void ConsoleNoticeSink::Notice(int code) { (void)code; }

Reply ConsoleNoticeSink::Ask(const Question& q) {
  std::fprintf(stderr, "[%s] %s\n", q.title.c_str(), q.text.c_str());
  return DefaultReply(q);
}

void RecordingNoticeSink::GatewayNotice(int code) {
  std::lock_guard g(mu_);
  records_.push_back({code, nullptr});
}

void RecordingNoticeSink::LogNotice(const LogEntry& entry) {
  std::lock_guard g(mu_);
  records_.push_back({kNoticeLogEntry, nullptr});
  logTexts_.push_back(entry.text);
}

void RecordingNoticeSink::SitesChanged() {
  std::lock_guard g(mu_);
  records_.push_back({kNoticeSitesChanged, nullptr});
}

void RecordingNoticeSink::TaskNotice(int code, const std::shared_ptr<CTask>& task) {
  std::lock_guard g(mu_);
  records_.push_back({code, task});
}

void RecordingNoticeSink::Notice(int code) {
  std::lock_guard g(mu_);
  records_.push_back({code, nullptr});
}

// The question is recorded whether or not a scripted reply is left; such a reply is returned as it
// is, without a check against q.buttons.
Reply RecordingNoticeSink::Ask(const Question& q) {
  std::lock_guard g(mu_);
  questions_.push_back(q);
  if (!script_.empty()) {
    Reply r = script_.front();
    script_.pop_front();
    return r;
  }
  return DefaultReply(q);
}

void RecordingNoticeSink::Script(Reply r) {
  std::lock_guard g(mu_);
  script_.push_back(std::move(r));
}

std::vector<RecordingNoticeSink::Record> RecordingNoticeSink::Records() const {
  std::lock_guard g(mu_);
  return records_;
}

std::vector<Question> RecordingNoticeSink::Questions() const {
  std::lock_guard g(mu_);
  return questions_;
}

std::vector<std::string> RecordingNoticeSink::LogTexts() const {
  std::lock_guard g(mu_);
  return logTexts_;
}

int RecordingNoticeSink::Count(int code) const {
  std::lock_guard g(mu_);
  int n = 0;
  for (const auto& r : records_) n += r.code == code;
  return n;
}

// Also discards scripted replies not yet used, so a test calls Script after Clear.
void RecordingNoticeSink::Clear() {
  std::lock_guard g(mu_);
  records_.clear();
  questions_.clear();
  logTexts_.clear();
  script_.clear();
}

}  // namespace hadlex
