/*
 * Streams data to a clamd socket and turns the reply into a ScanResult. Open connects and sends
 * the INSTREAM command, Feed sends length-prefixed chunks, and Finish sends the zero length that
 * ends the stream, reads the verdict and closes. Once settled_ is set, Feed sends nothing more and
 * Finish returns the stored result_. Opening, each send and the reading of the reply have separate
 * deadlines, and a reply that is not recognised becomes Unavailable, not Clean. Ping uses a
 * connection of its own.
 */
#include "virus_scan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;

// clamd reads a chunk whole before it looks at the next; this keeps its
// buffer and ours small whatever the caller hands over at once.
constexpr size_t kMaxChunk = 256 * 1024;
// Replies are one short line; a longer one is broken.
constexpr size_t kMaxReply = 1024;

// Waits for events on fd until the deadline: false when it passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each pass, so neither a signal nor the 60000 ms cap
  // stretches the deadline. With 150000 ms left, an idle socket is polled for 60000, 60000 and
  // then about 30000 ms.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    // Errors and hang-ups also make poll return a positive count, so true means only that the next
    // socket call will tell more.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A non-blocking connection to the socket, or -1 with *why set.
int Connect(const std::string& path, Clock::time_point deadline, std::string* why) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the terminating NUL from the
  // zeroed struct.
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    *why = "socket path unusable";
    return -1;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // A full backlog on a Unix socket gives EAGAIN with no connection under way, so there is nothing
  // to poll for; the loop pauses and calls connect again.
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    // A full backlog: try again until the deadline.
    if (err == EAGAIN && Clock::now() < deadline) {
      ::usleep(2000);
      continue;
    }
    if (err == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
      // Becoming writable only says that the attempt has ended; SO_ERROR says whether it
      // succeeded.
      int so = 0;
      socklen_t len = sizeof so;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0) return fd;
      err = so;
    }
    *why = std::string("connect: ") + (err == EAGAIN || err == EINPROGRESS ? "timed out" : std::strerror(err));
    ::close(fd);
    return -1;
  }
}

// Sends the iovecs whole before the deadline; errno says why not.
bool SendVec(int fd, iovec* iov, int cnt, Clock::time_point deadline) {
  // Advances the caller's iovecs as it goes, so they cannot be reused for another send.
  while (cnt > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(cnt);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      if (!WaitFor(fd, POLLOUT, deadline)) {
        // SendAll looks for this value to tell a slow scanner from a broken connection.
        errno = ETIMEDOUT;
        return false;
      }
      continue;
    }
    size_t sent = static_cast<size_t>(n);
    // With a 4-byte length and 10 bytes of data, a send of 7 drops the first iovec and moves the
    // second on by 3, leaving 7 bytes to send.
    while (cnt > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --cnt;
    }
    if (cnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string_view ScanOutcomeName(ScanOutcome o) {
  switch (o) {
    case ScanOutcome::Clean: return "clean";
    case ScanOutcome::Found: return "found";
    case ScanOutcome::Unavailable: return "unavailable";
    case ScanOutcome::TooLarge: return "too large";
  }
  return "unavailable";
}

ScanResult ParseScanReply(std::string_view reply) {
  while (!reply.empty() && (reply.back() == '\0' || reply.back() == '\n' || reply.back() == ' '))
    reply.remove_suffix(1);
  ScanResult r;
  // Tested before the prefix, because clamd's size limit message does not start with "stream: ".
  if (reply.find("size limit exceeded") != std::string_view::npos) {
    r.outcome = ScanOutcome::TooLarge;
    return r;
  }
  constexpr std::string_view kStream = "stream: ";
  if (reply.substr(0, kStream.size()) == kStream) {
    std::string_view v = reply.substr(kStream.size());
    if (v == "OK") {
      r.outcome = ScanOutcome::Clean;
      return r;
    }
    constexpr std::string_view kFound = " FOUND";
    // "stream: X FOUND" gives the signature X. The size test sends a reply with an empty signature
    // on to Unavailable.
    if (EndsWith(v, kFound) && v.size() > kFound.size()) {
      r.outcome = ScanOutcome::Found;
      r.signature = std::string(v.substr(0, v.size() - kFound.size()));
      return r;
    }
  }
  r.outcome = ScanOutcome::Unavailable;
  r.detail = reply.empty() ? "no reply" : "reply: " + std::string(reply.substr(0, 200));
  return r;
}

// A negative max_bytes becomes 0, and then the first non-empty Feed ends as TooLarge.
VirusScan::VirusScan(std::string socket_path, std::chrono::milliseconds timeout, int64_t max_bytes)
    : path_(std::move(socket_path)), timeout_(timeout), max_bytes_(std::max<int64_t>(max_bytes, 0)) {}

VirusScan::~VirusScan() { Close(); }

void VirusScan::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Settles the result and closes the socket; it returns false so that callers can return its value
// directly.
bool VirusScan::Fail(ScanOutcome o, std::string detail) {
  settled_ = true;
  result_.outcome = o;
  result_.signature.clear();
  result_.detail = std::move(detail);
  Close();
  return false;
}

// Can be called again for another stream: the old connection, byte count and result are dropped
// first. One deadline covers both the connecting and the command.
bool VirusScan::Open() {
  Close();
  settled_ = false;
  fed_ = 0;
  result_ = ScanResult{};
  auto deadline = Clock::now() + timeout_;
  std::string why;
  fd_ = Connect(path_, deadline, &why);
  if (fd_ < 0) return Fail(ScanOutcome::Unavailable, why);
  static constexpr char kCommand[] = "zINSTREAM";  // the terminating NUL is sent too
  iovec iov{const_cast<char*>(kCommand), sizeof kCommand};
  if (!SendVec(fd_, &iov, 1, deadline)) return Fail(ScanOutcome::Unavailable, std::strerror(errno));
  return true;
}

bool VirusScan::SendAll(const void* head, size_t head_len, const void* data, size_t n) {
  auto deadline = Clock::now() + timeout_;
  iovec iov[2] = {{const_cast<void*>(head), head_len}, {const_cast<void*>(data), n}};
  if (SendVec(fd_, iov, n > 0 ? 2 : 1, deadline)) return true;
  // Saved now, because reading the reply below can overwrite errno.
  int err = errno;
  if (err == ETIMEDOUT) return Fail(ScanOutcome::Unavailable, "scanner too slow to take data");
  // The scanner may have said why it stopped reading (its stream limit).
  std::string reply;
  // A reply may already be waiting although the send failed. Only TooLarge and Found are accepted
  // from it; a Clean reply is not, since the stream was not sent whole.
  ScanResult r = ReadReply(&reply) ? ParseScanReply(reply) : ScanResult{};
  if (r.outcome == ScanOutcome::TooLarge || r.outcome == ScanOutcome::Found) {
    // Fail clears the signature, so it has to be stored afterwards.
    Fail(r.outcome, "");
    result_.signature = std::move(r.signature);
    return false;
  }
  return Fail(ScanOutcome::Unavailable, std::string("send: ") + std::strerror(err));
}

bool VirusScan::Feed(const void* data, size_t n) {
  if (settled_ || fd_ < 0) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    size_t len = std::min(n, kMaxChunk);
    // Checked per chunk, so part of a call may already be sent. With a limit of 300 KiB and 400
    // KiB handed over, the first 256 KiB go out and the remaining 144 KiB end the scan as
    // TooLarge.
    if (fed_ + static_cast<int64_t>(len) > max_bytes_)
      return Fail(ScanOutcome::TooLarge, "beyond max_bytes");
    // clamd expects each chunk's length as four bytes in network order.
    uint32_t be = htonl(static_cast<uint32_t>(len));
    if (!SendAll(&be, sizeof be, p, len)) return false;
    fed_ += static_cast<int64_t>(len);
    p += len;
    n -= len;
  }
  return true;
}

bool VirusScan::ReadReply(std::string* out) {
  auto deadline = Clock::now() + timeout_;
  char buf[kMaxReply];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::recv(fd_, buf + got, sizeof buf - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (std::memchr(buf, '\0', got)) break;
      continue;
    }
    // The peer closed the connection. This still returns true, and an empty reply becomes
    // Unavailable with "no reply" in ParseScanReply.
    if (n == 0) break;
    if (errno == EINTR) continue;
    // On an error or time-out the bytes read so far are handed over; false means that nothing came
    // at all.
    if (errno != EAGAIN || !WaitFor(fd_, POLLIN, deadline)) {
      out->assign(buf, got);
      return got > 0;
    }
  }
  const void* nul = std::memchr(buf, '\0', got);
  out->assign(buf, nul ? static_cast<size_t>(static_cast<const char*>(nul) - buf) : got);
  return true;
}

ScanResult VirusScan::Finish() {
  if (!settled_) {
    if (fd_ < 0) {
      Fail(ScanOutcome::Unavailable, "not open");
    } else {
      uint32_t end = 0;
      // If this fails, SendAll has already settled the result through Fail, so there is nothing
      // more to do here.
      if (SendAll(&end, sizeof end, nullptr, 0)) {
        std::string reply;
        if (!ReadReply(&reply)) {
          Fail(ScanOutcome::Unavailable, "no verdict within the time-out");
        } else {
          result_ = ParseScanReply(reply);
          settled_ = true;
        }
      }
    }
  }
  // settled_ stays set, so calling Finish again returns the same result until the next Open.
  Close();
  return result_;
}

bool VirusScan::Ping(const std::string& socket_path, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string why;
  int fd = Connect(socket_path, deadline, &why);
  if (fd < 0) return false;
  static constexpr char kCommand[] = "zPING";
  iovec iov{const_cast<char*>(kCommand), sizeof kCommand};
  bool ok = false;
  if (SendVec(fd, &iov, 1, deadline)) {
    char buf[16];
    size_t got = 0;
    while (got < sizeof buf && WaitFor(fd, POLLIN, deadline)) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (std::memchr(buf, '\0', got)) break;
    }
    // The length is tested first, because only the first got bytes of buf have been filled.
    ok = got >= 4 && std::memcmp(buf, "PONG", 4) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace zel
