// Type 16 requests run here, off the command server's thread, so that a check
// waiting for a share delays no other peer. A few threads take the requests in
// order of arrival; one peer has at most per_peer of them running at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "usr_to_terminal.h"

class VerifyWorkers {
 public:
  struct Job {
    int slot;       // the server's entry for the connection, handed back when done
    int fd;
    uint32_t peer;  // IPv4, network order
    TerminalRequest frame;
  };

  VerifyWorkers(int threads, int per_peer);
  // Waits for the running requests; queued ones are dropped unanswered.
  ~VerifyWorkers();
  VerifyWorkers(const VerifyWorkers&) = delete;
  VerifyWorkers& operator=(const VerifyWorkers&) = delete;

  void Submit(const Job& job);
  // Readable while finished requests wait to be taken.
  int wake_fd() const { return wake_[0]; }
  // The slots whose request has been answered since the last call.
  std::vector<int> TakeFinished();

 private:
  void Run();
  bool PickJob(Job* job);  // under mu_

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Job> queue_;
  std::vector<std::pair<uint32_t, int>> running_;  // peer, count
  std::vector<int> finished_;
  bool stopping_ = false;
  int per_peer_;
  int wake_[2] = {-1, -1};
  std::vector<std::thread> threads_;
};
