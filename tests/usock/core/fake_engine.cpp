/*
 * Plays the engine's end of a Unix datagram socket for the tests. A reader thread receives frames,
 * files them as handshake or ordinary traffic and can answer probes, while the tests fetch copies
 * under the same mutex. The descriptor is atomic because the reader may close it while a test is
 * sending.
 */
#include "fake_engine.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ztest {
namespace {

sockaddr_un Addr(const std::string& path, socklen_t* len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

int BoundSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  socklen_t len;
  sockaddr_un a = Addr(path, &len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The header always announces kFrameSize, while frame_len sets how much is really sent, so a test
// can send a short frame. It must not exceed kFrameSize, the size of the buffer.
bool SendOn(int fd, const std::string& to, const KernelMessage& msg, size_t frame_len) {
  std::vector<unsigned char> buf(kFrameSize, 0);
  ChannelFrame f{};
  f.header.nlmsg_len = kFrameSize;
  f.payload = msg;
  std::memcpy(buf.data(), &f, sizeof f);
  socklen_t len;
  sockaddr_un a = Addr(to, &len);
  return ::sendto(fd, buf.data(), frame_len, 0, reinterpret_cast<sockaddr*>(&a), len) ==
         static_cast<ssize_t>(frame_len);
}

}  // namespace

KernelMessage Message(int type, int count, const void* body, size_t size) {
  KernelMessage m{};
  m.type = type;
  m.count = count;
  if (body) std::memcpy(m.body, body, std::min(size, sizeof m.body));
  return m;
}

FakeEngine::FakeEngine(const std::string& path) : path_(path) {
  fd_ = BoundSocket(path);
  reader_ = std::thread([this] { Run(); });
}

FakeEngine::~FakeEngine() {
  stop_ = true;
  // Joined before the descriptor is closed, so the reader cannot poll a closed one; it notices
  // stop_ within one 50 ms poll.
  reader_.join();
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  ::unlink(path_.c_str());
}

// The predicate runs on the reader thread with mu_ held, so it must not call methods that lock it,
// such as Frames.
void FakeEngine::CloseWhen(std::function<bool(const ChannelFrame&)> pred) {
  std::lock_guard<std::mutex> lock(mu_);
  close_when_ = std::move(pred);
}

void FakeEngine::Run() {
  // The 16 spare bytes let an oversized datagram show a length other than kFrameSize instead of
  // being cut to a seemingly valid frame.
  std::vector<unsigned char> buf(kFrameSize + 16);
  while (!stop_) {
    int fd = fd_.load();
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n != kFrameSize) continue;
    ChannelFrame f;
    std::memcpy(&f, buf.data(), sizeof f);
    std::lock_guard<std::mutex> lock(mu_);
    int type = f.payload.type;
    if (type == MSG_ENGINE_PROBE || type == MSG_CONFIG_BEGIN || type == MSG_CONFIG_DONE) {
      handshake_.push_back(f);
      cv_.notify_all();
      uint32_t word;
      std::memcpy(&word, f.payload.body, sizeof word);
      if (type == MSG_CONFIG_BEGIN) pending_ = word;
      // Only a non-zero word matching the latest begin counts: begin 7 then done 7 sets generation
      // 7, but done 8 changes nothing.
      if (type == MSG_CONFIG_DONE && word != 0 && word == pending_) generation_ = word;
      if (type == MSG_ENGINE_PROBE && answer_id_ != 0) {
        EngineState st{{answer_id_, 0}, generation_ != 0 ? 1 : 0, generation_, word};
        SendOn(fd, answer_to_, Message(MSG_ENGINE_STATE, 1, &st, sizeof st), kFrameSize);
      }
      continue;
    }
    frames_.push_back(f);
    cv_.notify_all();
    // Checked after the frame is stored, so Frames still returns the one that triggered the close.
    if (close_when_ && close_when_(f)) {
      ::unlink(path_.c_str());
      ::close(fd_.exchange(-1));
      return;
    }
  }
}

std::vector<ChannelFrame> FakeEngine::Frames() {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

// An id of 0 leaves probes recorded but unanswered.
void FakeEngine::AnswerProbes(uint32_t id, const std::string& daemon) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_id_ = id;
  answer_to_ = daemon;
}

std::vector<ChannelFrame> FakeEngine::Handshake() {
  std::lock_guard<std::mutex> lock(mu_);
  return handshake_;
}

bool FakeEngine::WaitFrames(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= n; });
}

bool FakeEngine::Send(const std::string& to, const KernelMessage& msg, size_t frame_len) {
  int fd = fd_.load();
  return fd >= 0 && SendOn(fd, to, msg, frame_len);
}

// Sends from a socket bound to its own path, so the receiver sees a sender address other than the
// engine's.
bool SendFromStranger(const std::string& from_path, const std::string& to, const KernelMessage& msg) {
  int fd = BoundSocket(from_path);
  if (fd < 0) return false;
  bool ok = SendOn(fd, to, msg, kFrameSize);
  ::close(fd);
  ::unlink(from_path.c_str());
  return ok;
}

}  // namespace ztest
