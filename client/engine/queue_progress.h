// The queue's total progress, as the toolbar bar shows it: the bytes of the
// tasks under way (running, waiting, to be retried) and of those finished
// since the queue last had nothing to do. Failed, stopped, paused, planned and
// loop tasks are not part of it; with nothing under way there is no progress.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace hadlex {

class CTask;

class QueueProgress {
 public:
  // A task that finished and left the queue (the completed-list notice).
  void Finished(const CTask& task);
  // Percent 0..100 over `tasks` (the queue now), or -1 with nothing under way
  // (the finished ones are then forgotten).
  int Percent(const std::vector<std::shared_ptr<CTask>>& tasks);

 private:
  int64_t finishedBytes_ = 0;
};

}  // namespace hadlex
