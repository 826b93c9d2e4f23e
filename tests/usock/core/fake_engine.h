// A stand-in for the engine's end of the channel: binds the channel socket
// path, records every frame it receives, and sends frames to the daemon.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zel_records.h"

namespace ztest {

class FakeEngine {
 public:
  explicit FakeEngine(const std::string& path);
  ~FakeEngine();
  // Stops reading and closes the socket once `pred` holds for a received frame
  // (the frame is recorded first); later sends to the path then fail.
  void CloseWhen(std::function<bool(const ChannelFrame&)> pred);
  // The configuration frames received; the handshake's probes and refresh
  // brackets (types 25, 27, 28) are kept apart in Handshake().
  std::vector<ChannelFrame> Frames();
  std::vector<ChannelFrame> Handshake();
  // Waits until at least n frames arrived (or the timeout passed).
  bool WaitFrames(size_t n, int timeout_ms = 5000);
  // Sends one whole frame (port id 0) to the daemon's socket path.
  bool Send(const std::string& to, const KernelMessage& msg, size_t frame_len = kFrameSize);
  bool closed() const { return fd_ < 0; }
  // Answers probes as the engine does, to `daemon`: start id `id`, configured
  // once a refresh's begin and done frames with one number both arrived.
  void AnswerProbes(uint32_t id, const std::string& daemon);

 private:
  void Run();
  std::string path_;
  std::atomic<int> fd_{-1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChannelFrame> frames_, handshake_;
  std::function<bool(const ChannelFrame&)> close_when_;
  std::atomic<bool> stop_{false};
  uint32_t answer_id_ = 0;
  std::string answer_to_;
  uint32_t pending_ = 0, generation_ = 0;
};

// A frame sent from a socket bound elsewhere (not the engine).
bool SendFromStranger(const std::string& from_path, const std::string& to, const KernelMessage& msg);

KernelMessage Message(int type, int count, const void* body, size_t size);

}  // namespace ztest
