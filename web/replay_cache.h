// Answers of changes kept by their idempotency key, so that a request sent
// twice (a double click, a repeated request) is carried out once and both
// get the same answer.
#pragma once

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace web {

class ReplayCache {
 public:
  struct Answer {
    int status = 0;
    std::string body, type;
  };
  explicit ReplayCache(int keep_seconds = 600, size_t max_entries = 4096)
      : keep_(keep_seconds), max_(max_entries) {}
  // Nothing: the caller carries the request out and then calls Finish.
  // Otherwise the first request's answer, waited for while it runs.
  std::optional<Answer> Begin(const std::string& key, time_t now);
  void Finish(const std::string& key, Answer answer);

 private:
  struct Entry {
    bool done = false;
    Answer answer;
    time_t at = 0;
  };
  void Prune(time_t now);
  std::mutex lock_;
  std::condition_variable finished_;
  std::map<std::string, Entry> entries_;
  int keep_;
  size_t max_;
};

}  // namespace web
