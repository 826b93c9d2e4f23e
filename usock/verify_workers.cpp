/*
 * Moves requests from queue_ to a thread and their slot numbers back through finished_. mu_ guards
 * both, along with the per-peer counts, but is not held while the check itself runs. A byte in a
 * pipe then wakes the server's poll loop, which calls TakeFinished.
 */
#include "verify_workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "file_verify.h"

VerifyWorkers::VerifyWorkers(int threads, int per_peer) : per_peer_(std::max(per_peer, 1)) {
  // Without a pipe both ends stay -1; poll ignores negative descriptors, and the server's
  // one-second timeout still collects finished slots.
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

VerifyWorkers::~VerifyWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  work_.notify_all();
  // Joined without mu_, which a finishing worker needs, and before the pipe closes, since workers
  // still write to it.
  for (auto& t : threads_) t.join();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void VerifyWorkers::Submit(const Job& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(job);
  }
  work_.notify_one();
}

std::vector<int> VerifyWorkers::TakeFinished() {
  char drain[64];
  // Drained before the swap: a slot added after the swap leaves its own byte, so the next poll
  // still wakes.
  while (wake_[0] >= 0 && ::read(wake_[0], drain, sizeof drain) > 0) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> out;
  out.swap(finished_);
  return out;
}

// The first queued request whose peer has room.
bool VerifyWorkers::PickJob(Job* job) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    auto run = std::find_if(running_.begin(), running_.end(), [&](auto& r) { return r.first == it->peer; });
    // With a limit of 2 and peers A, A, A, B queued, the third A is passed over and B starts.
    if (run != running_.end() && run->second >= per_peer_) continue;
    if (run == running_.end()) running_.push_back({it->peer, 1});
    else ++run->second;
    *job = *it;
    queue_.erase(it);
    return true;
  }
  return false;
}

void VerifyWorkers::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [&] { return stopping_ || PickJob(&job); });
      if (stopping_) return;
    }
    VerifyFileTrans(&job.frame, job.fd, job.peer);
    bool more;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto run = std::find_if(running_.begin(), running_.end(), [&](auto& r) { return r.first == job.peer; });
      if (run != running_.end() && --run->second == 0) running_.erase(run);
      finished_.push_back(job.slot);
      more = !queue_.empty();
    }
    if (more) work_.notify_all();  // a request held back for this peer may go now
    char one = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &one, 1);
  }
}
