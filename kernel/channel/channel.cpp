#include "channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "frame_backlog.h"
#include "rule_intake.h"

namespace {

struct Peer {
  bool known = false;  // nothing is sent before the first message arrived
  uint32_t pid = 0;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
};

std::mutex g_ChannelLock;  // guards the peer, the sink, the backlog and the socket's use for sending
Peer g_Peer;
FrameSink g_Sink;
int g_ChannelFd = -1;
FrameBacklog g_Backlog{kDefaultHeldFrames};
uint64_t g_OutageDropsBefore = 0;  // the backlog's drops when the outage began
bool g_Away = false;               // an event frame is held since the last delivery
bool g_Confirming = false;         // the daemon confirms the events it stored

// How often the receive thread tries to deliver held frames, and how many it
// sends under one hold of the lock (the packet threads' events wait meanwhile).
constexpr int kDrainIntervalMs = 20;
constexpr int kDrainBatch = 256;
// An event the daemon did not confirm within this goes again (it dropped its
// socket, or died before the engine noticed).
constexpr int64_t kConfirmTimeoutMs = 2000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex g_ChannelThreadLock;  // create/close
std::thread g_ReceiveThread;
int g_StopPipe[2] = {-1, -1};
int g_WakeFd = -1;  // eventfd: the first frame held wakes the receive thread to deliver it
std::string g_ChannelPath;

void EventsStored(const KernelMessage* msg);

void Dispatch(const KernelMessage* msg) {
  switch (msg->type) {
    case MSG_FIREWALL_RULE: receive_firewall_rules(msg); break;
    case MSG_FILE_RULE: receive_file_rules(msg); break;
    case MSG_LOG_PARAM: receive_log_param(msg); break;
    case MSG_OTHER_MONITOR: receive_othermonitor_param(msg); break;
    case MSG_PAUSE: receive_pausemonitor_cmd(msg); break;
    case MSG_RESET: receive_resetconfig_cmd(msg); break;
    case MSG_LOCAL_NET: receive_network_info(msg); break;
    case MSG_TERMINALS: receive_terminal_info(msg); break;
    case MSG_NETSEG_FORBID: receive_netsegfrobid_info(msg); break;
    case MSG_DEBUG_SWITCH: receive_netdebug_param(msg); break;
    case MSG_HASH_LIST: receive_hash_list(msg); break;
    case MSG_CONFIG_BEGIN: receive_config_begin(msg); break;
    case MSG_CONFIG_DONE: receive_config_done(msg); break;
    case MSG_ENGINE_PROBE: receive_engine_probe(msg); break;
    case MSG_EVENTS_STORED: EventsStored(msg); break;
    default: break;  // not for the engine
  }
}

enum class Sent { Yes, Busy, Gone };

// Under g_ChannelLock. Busy: the daemon's socket is full. Gone: no daemon
// to send to (none spoke yet, it went, or it cannot be answered: an unnamed
// sender).
Sent SendNow(const ChannelFrame& frame) {
  if (!g_Peer.known || g_ChannelFd < 0 || g_Peer.addr_len <= sizeof(sa_family_t)) return Sent::Gone;
  if (sendto(g_ChannelFd, &frame, kFrameSize, MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&g_Peer.addr), g_Peer.addr_len) == kFrameSize)
    return Sent::Yes;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR ? Sent::Busy
                                                                                         : Sent::Gone;
}

ChannelFrame FrameOf(const void* payload, int len) {
  ChannelFrame frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.header.nlmsg_len = kFrameSize;
  std::memcpy(&frame.payload, payload, std::min(len, kPayloadSize));
  return frame;
}

// Under g_ChannelLock: a frame the daemon could not take. A daemon that went
// took the frames in its socket with it: those it did not confirm go again,
// ahead of this one.
void Hold(const ChannelFrame& frame, Sent why) {
  if (why == Sent::Gone) g_Backlog.ResendUnconfirmed();
  if (!g_Backlog.HasWork() && g_WakeFd >= 0) {
    const uint64_t one = 1;
    (void)!write(g_WakeFd, &one, sizeof(one));
  }
  if (!g_Away) {
    g_Away = true;
    g_OutageDropsBefore = g_Backlog.dropped();
    std::fprintf(stderr, "zel_module: the daemon does not take log entries; holding up to %zu\n",
                 g_Backlog.capacity());
  }
  g_Backlog.Push(frame);
}

uint32_t NextEventSeq() {
  static uint32_t seq = 0;
  if (++seq == 0) ++seq;  // 0 marks a frame that is no event
  return seq;
}

// This run of the engine, in each event's flags: a daemon that remembers the
// numbers it stored starts afresh when the engine did.
uint16_t EngineRun() {
  static const uint16_t run = [] {
    uint16_t r = 0;
    while (r == 0) r = static_cast<uint16_t>(std::random_device{}());
    return r;
  }();
  return run;
}

void NumberEvent(ChannelFrame& frame) {
  frame.header.nlmsg_seq = NextEventSeq();
  frame.header.nlmsg_flags = EngineRun();
}

// The end of an outage, once all it held went out: one line for the debug
// log, sent after the frames so it follows them.
void ReportOutageEnd() {
  const uint64_t dropped = g_Backlog.dropped() - g_OutageDropsBefore;
  KernelMessage msg{};
  msg.type = MSG_DEBUG_TEXT;
  msg.count = 1;
  std::snprintf(reinterpret_cast<char*>(msg.body), 256,
                "engine: the daemon listens again; log entries held meanwhile were delivered, %llu dropped",
                static_cast<unsigned long long>(dropped));
  ChannelFrame frame = FrameOf(&msg, sizeof(msg));
  NumberEvent(frame);
  if (SendNow(frame) == Sent::Yes && g_Confirming) g_Backlog.PushSent(frame, NowMs());
  g_Away = false;
}

// Sends held frames and those due again, oldest first, in batches; stops at
// the first the daemon cannot take.
void DrainBacklog() {
  for (;;) {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    const int64_t now = NowMs();
    g_Backlog.ResendOverdue(now, kConfirmTimeoutMs);
    for (int i = 0; i < kDrainBatch && g_Backlog.HasWork(); ++i) {
      const Sent sent = SendNow(g_Backlog.Next());
      if (sent == Sent::Gone) g_Backlog.ResendUnconfirmed();
      if (sent != Sent::Yes) return;
      g_Backlog.MarkSent(now, g_Confirming);
    }
    if (!g_Backlog.HasWork()) {
      if (g_Away) ReportOutageEnd();
      return;
    }
  }
}

// Whether the receive thread has frames to send, or confirmations to watch.
bool BacklogHeld() {
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  return g_Backlog.HasWork() || g_Backlog.unconfirmed() > 0;
}

// The daemon stored the events up to `seq`; from now on it is known to
// confirm, so sent frames are kept until it does.
void EventsStored(const KernelMessage* msg) {
  uint32_t seq = 0;
  std::memcpy(&seq, msg->body, sizeof(seq));
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  g_Confirming = true;
  g_Backlog.Confirm(seq);
}

void ReceiveLoop(int fd, int stop_fd, int wake_fd) {
  alignas(8) unsigned char buf[kFrameSize * 2];
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 3, BacklogHeld() ? kDrainIntervalMs : -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zel_module: channel poll: %s\n", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) {
      uint64_t wakes = 0;
      (void)!read(wake_fd, &wakes, sizeof(wakes));
    }
    if (BacklogHeld()) DrainBacklog();
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_un from{};
    socklen_t fromlen = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromlen);
    if (n < 0) continue;
    kernel_receive(buf, static_cast<size_t>(n), &from, fromlen);
    if (BacklogHeld()) DrainBacklog();
  }
}

}  // namespace

void kernel_receive(const unsigned char* frame, size_t len, const void* from, size_t fromlen) {
  if (frame == nullptr || len < static_cast<size_t>(kNetlinkHeaderSize)) return;
  nlmsghdr hdr;
  std::memcpy(&hdr, frame, sizeof(hdr));
  if (hdr.nlmsg_len < static_cast<uint32_t>(kNetlinkHeaderSize) || hdr.nlmsg_len > len) return;
  {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    // Another daemon: what the last one took and did not confirm goes again.
    if (g_Peer.known && hdr.nlmsg_pid != g_Peer.pid) g_Backlog.ResendUnconfirmed();
    g_Peer.known = true;
    g_Peer.pid = hdr.nlmsg_pid;
    g_Peer.addr_len = 0;
    if (from != nullptr && fromlen > 0 && fromlen <= sizeof(g_Peer.addr)) {
      std::memcpy(&g_Peer.addr, from, fromlen);
      g_Peer.addr_len = static_cast<socklen_t>(fromlen);
    }
  }
  if (hdr.nlmsg_len - kNetlinkHeaderSize < static_cast<uint32_t>(kPayloadSize)) return;
  KernelMessage msg;
  std::memcpy(&msg, frame + kNetlinkHeaderSize, sizeof(msg));
  Dispatch(&msg);
}

int send_data_to_user(const void* payload, int len) {
  if (payload == nullptr || len < 0) return -1;
  // On the stack: the packet path allocates nothing while holding a log lock.
  ChannelFrame frame = FrameOf(payload, len);
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  if (!g_Peer.known) return 0;
  if (g_Sink) {
    g_Sink(frame);
    return 0;
  }
  // An answer is for the daemon that asked: one that went does not need it.
  SendNow(frame);
  return 0;
}

int send_event_to_user(const void* payload, int len) {
  if (payload == nullptr || len < 0) return -1;
  ChannelFrame frame = FrameOf(payload, len);
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  if (g_Sink) {
    if (g_Peer.known) g_Sink(frame);
    return 0;
  }
  NumberEvent(frame);
  // Behind held frames a new one waits its turn, so the daemon gets them in order.
  if (g_Backlog.HasWork()) {
    Hold(frame, Sent::Busy);
    return 0;
  }
  const Sent sent = SendNow(frame);
  if (sent != Sent::Yes)
    Hold(frame, sent);
  else if (g_Confirming)
    g_Backlog.PushSent(frame, NowMs());
  return 0;
}

void SetHeldFrameLimit(size_t frames) {
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  g_Backlog.SetCapacity(frames);
}

HeldFrameCounts HeldFrames() {
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  return {g_Backlog.unsent(), g_Backlog.unconfirmed(), g_Confirming, g_Backlog.dropped(),
          g_Backlog.delivered()};
}

uint32_t ChannelPeerPid() {
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  return g_Peer.pid;
}

bool ChannelPeerKnown() {
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  return g_Peer.known;
}

void SetFrameSink(FrameSink sink) {
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  g_Sink = std::move(sink);
}

int create_netlink(const char* path) {
  std::lock_guard<std::mutex> guard(g_ChannelThreadLock);
  if (path == nullptr || g_ReceiveThread.joinable()) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "zel_module: channel path too long: %s\n", path);
    return -1;
  }
  std::strcpy(addr.sun_path, path);
  std::string dir(path);
  if (auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    dir.resize(slash);
    mkdir(dir.c_str(), 0755);  // one level, e.g. /run/zel; failures show at bind
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rcvbuf = 1 << 20;  // a full refresh arrives as a burst of about 130 frames
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  unlink(path);
  // Only the owner (root) may configure the engine: the socket is created 0600.
  mode_t old_mask = umask(0177);
  int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  umask(old_mask);
  const int wake = rc == 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (rc != 0 || wake < 0 || pipe2(g_StopPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "zel_module: channel %s: %s\n", path, std::strerror(errno));
    if (wake >= 0) close(wake);
    close(fd);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    g_ChannelFd = fd;
    g_WakeFd = wake;
  }
  g_ChannelPath = path;
  g_ReceiveThread = std::thread(ReceiveLoop, fd, g_StopPipe[0], wake);
  return 1;
}

int close_netlink() {
  std::lock_guard<std::mutex> guard(g_ChannelThreadLock);
  if (!g_ReceiveThread.joinable()) {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    g_Peer = Peer{};
    return 1;
  }
  char stop = 1;
  (void)!write(g_StopPipe[1], &stop, 1);
  g_ReceiveThread.join();
  close(g_StopPipe[0]);
  close(g_StopPipe[1]);
  g_StopPipe[0] = g_StopPipe[1] = -1;
  {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    close(g_ChannelFd);
    close(g_WakeFd);
    g_ChannelFd = g_WakeFd = -1;
    g_Peer = Peer{};
    g_Backlog.Clear();  // for no later channel's daemon
    g_Away = g_Confirming = false;
  }
  unlink(g_ChannelPath.c_str());
  g_ChannelPath.clear();
  return 1;
}

