/*
 * Requests pass from the submitting thread through a queue to the worker threads, and their slots
 * come back through a finished list. One mutex guards the queue, the running counts and that list,
 * while the check itself runs outside it. A finished slot is listed first and then announced by a
 * byte in a non-blocking pipe, so whoever waits on the pipe and calls TakeFinished finds it.
 */
#include "verify_workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>

#include "file_verify.h"

VerifyWorkers::VerifyWorkers(int threads, int per_peer) : per_peer_(std::max(per_peer, 1)) {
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
  // Joined before the pipe is closed, because a worker ending its last check still writes to it.
  for (auto& t : threads_) t.join();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void VerifyWorkers::Submit(const Job& job) {
  Job j = job;
  FileTransRequest req;
  in_addr a{};
  // Parsed before taking the lock; a body without a valid IPv4 dstip keeps host 0, which no host
  // limit applies to.
  if (SplitFileTransData(j.frame.data, std::clamp(j.frame.len, 0, kTerminalDataSize), &req) == 0 &&
      inet_pton(AF_INET, req.dstip, &a) == 1)
    j.host = a.s_addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(j);
  }
  work_.notify_one();
}

std::vector<int> VerifyWorkers::TakeFinished() {
  char drain[64];
  // Drained before the list is taken: a slot finished in between leaves its byte for another wake,
  // where the reverse order could swallow it.
  while (wake_[0] >= 0 && ::read(wake_[0], drain, sizeof drain) > 0) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> out;
  out.swap(finished_);
  return out;
}

// The fairest queued request whose peer and host have room.
bool VerifyWorkers::PickJob(Job* job) {
  auto best = queue_.end();
  const PeerState* best_peer = nullptr;
  static const PeerState kNew{};
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->host != 0) {
      auto h = hosts_running_.find(it->host);
      if (h != hosts_running_.end() && h->second >= kChecksPerHost) continue;
    }
    auto p = peers_.find(it->peer);
    const PeerState& ps = p == peers_.end() ? kNew : p->second;
    if (ps.running >= per_peer_) continue;
    // Equal candidates keep the earlier one. With A running 1 and B running 0, B's request wins
    // even behind ten of A's.
    if (best_peer && (ps.running > best_peer->running ||
                      (ps.running == best_peer->running && ps.last_start >= best_peer->last_start)))
      continue;
    best = it;
    best_peer = &ps;
  }
  if (best == queue_.end()) return false;
  *job = *best;
  queue_.erase(best);
  // Peers with nothing running are forgotten only when many have come and gone.
  if (peers_.size() > 4096) std::erase_if(peers_, [](const auto& e) { return e.second.running == 0; });
  PeerState& ps = peers_[job->peer];
  ++ps.running;
  ps.last_start = Clock::now();
  if (job->host != 0) ++hosts_running_[job->host];
  return true;
}

void VerifyWorkers::Done(const Job& job) {
  auto p = peers_.find(job.peer);
  if (p != peers_.end()) --p->second.running;
  if (job.host != 0) {
    auto h = hosts_running_.find(job.host);
    if (h != hosts_running_.end() && --h->second <= 0) hosts_running_.erase(h);
  }
  finished_.push_back(job.slot);
}

void VerifyWorkers::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate itself claims the job and raises the counts, so two workers cannot take the
      // same request.
      work_.wait(lock, [&] { return stopping_ || PickJob(&job); });
      if (stopping_) return;
    }
    VerifyFileTrans(&job.frame, job.fd, job.peer);
    bool more;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Done(job);
      more = !queue_.empty();
    }
    if (more) work_.notify_all();  // a request held back for this peer or host may go now
    char one = 1;
    // A failed write on a full pipe loses nothing, since the pipe is already readable.
    if (wake_[1] >= 0) (void)!::write(wake_[1], &one, 1);
  }
}
