// Type 16 requests run here, off the command server's thread, so that a check
// waiting for a share delays no other peer. A few threads take the requests,
// shared fairly between peers: the next one goes to the peer with the fewest
// running, then to the one whose last start is oldest, then in order of
// arrival. One peer has at most per_peer running at once, and one share host
// at most kChecksPerHost, so that checks naming a silent host wait in the
// queue (and pass at once once it is known silent) instead of holding threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "usr_to_terminal.h"

class VerifyWorkers {
 public:
  static constexpr int kChecksPerHost = 2;

  struct Job {
    int slot;       // the server's entry for the connection, handed back when done
    int fd;
    uint32_t peer;  // IPv4, network order
    TerminalFrame frame;
    uint32_t host = 0;  // the share host named in the frame (network order), 0 when none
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
  using Clock = std::chrono::steady_clock;
  struct PeerState {
    int running = 0;
    Clock::time_point last_start{};
  };

  void Run();
  bool PickJob(Job* job);  // under mu_
  void Done(const Job& job);  // under mu_

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Job> queue_;
  std::unordered_map<uint32_t, PeerState> peers_;
  std::unordered_map<uint32_t, int> hosts_running_;
  std::vector<int> finished_;
  bool stopping_ = false;
  int per_peer_;
  int wake_[2] = {-1, -1};
  std::vector<std::thread> threads_;
};
