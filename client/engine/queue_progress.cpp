#include "queue_progress.h"

#include <algorithm>

#include "task.h"

namespace hadlex {

namespace {

bool UnderWay(const CTask& t) {
  const int s = t.state;
  return !t.isLoop && (s == kTaskRunning || s == kTaskQueued || s == kTaskRetry || s == kTaskVerifying);
}

}  // namespace

void QueueProgress::Finished(const CTask& task) {
  if (!task.isLoop) finishedBytes_ += std::max<int64_t>(task.file.size, 0);
}

int QueueProgress::Percent(const std::vector<std::shared_ptr<CTask>>& tasks) {
  int64_t size = 0, done = 0;
  bool any = false;
  for (const auto& t : tasks) {
    if (!t || !UnderWay(*t)) continue;
    any = true;
    const int64_t s = std::max<int64_t>(t->file.size, 0);
    size += s;
    done += std::clamp<int64_t>(t->bytesDone, 0, s);
  }
  if (!any) {
    finishedBytes_ = 0;
    return -1;
  }
  size += finishedBytes_;
  done += finishedBytes_;
  // Files of no bytes that are under way: nothing is done yet.
  return size > 0 ? static_cast<int>(done * 100 / size) : 0;
}

}  // namespace hadlex
