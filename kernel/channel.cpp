/*
 * Carries configuration messages in and frames out over a Unix datagram socket, with netlink-style
 * headers. create_netlink binds the socket and starts a thread that passes each datagram to
 * kernel_receive, which records the sender as the peer and dispatches the payload by type.
 * send_data_to_user answers the latest peer, or hands the frame to a sink when one is set.
 * close_netlink stops the thread before it closes the descriptors.
 */
#include "channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "rule_intake.h"

namespace {

struct Peer {
  bool known = false;  // nothing is sent before the first message arrived
  uint32_t pid = 0;
  sockaddr_un addr{};
  // 0 means there is no address to answer, even when the peer is known.
  socklen_t addr_len = 0;
};

std::mutex g_ChannelLock;  // guards the peer, the sink and the socket's use for sending
Peer g_Peer;
FrameSink g_Sink;
int g_ChannelFd = -1;

// Where both locks are held, this one is taken before g_ChannelLock.
std::mutex g_ChannelThreadLock;  // create/close
std::thread g_ReceiveThread;
int g_StopPipe[2] = {-1, -1};
std::string g_ChannelPath;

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
    default: break;  // not for the engine
  }
}

void ReceiveLoop(int fd, int stop_fd) {
  alignas(8) unsigned char buf[kFrameSize * 2];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zel_module: channel poll: %s\n", std::strerror(errno));
      return;
    }
    // Checked before the socket, so a stop wins over datagrams still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_un from{};
    socklen_t fromlen = sizeof(from);
    // Does not block even if the datagram is gone after poll; a blocked thread would miss the stop
    // pipe.
    ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromlen);
    if (n < 0) continue;
    kernel_receive(buf, static_cast<size_t>(n), &from, fromlen);
  }
}

}  // namespace

void kernel_receive(const unsigned char* frame, size_t len, const void* from, size_t fromlen) {
  if (frame == nullptr || len < static_cast<size_t>(kNetlinkHeaderSize)) return;
  nlmsghdr hdr;
  std::memcpy(&hdr, frame, sizeof(hdr));
  // The stated length must cover the header and fit in what arrived, so the subtraction further
  // down cannot wrap.
  if (hdr.nlmsg_len < static_cast<uint32_t>(kNetlinkHeaderSize) || hdr.nlmsg_len > len) return;
  {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    g_Peer.known = true;
    g_Peer.pid = hdr.nlmsg_pid;
    // Cleared first, so a frame without a usable address does not leave the previous sender's
    // address in place.
    g_Peer.addr_len = 0;
    if (from != nullptr && fromlen > 0 && fromlen <= sizeof(g_Peer.addr)) {
      std::memcpy(&g_Peer.addr, from, fromlen);
      g_Peer.addr_len = static_cast<socklen_t>(fromlen);
    }
  }
  // The peer is already recorded here: a frame with a short payload introduces its sender but is
  // not dispatched.
  if (hdr.nlmsg_len - kNetlinkHeaderSize < static_cast<uint32_t>(kPayloadSize)) return;
  KernelMessage msg;
  std::memcpy(&msg, frame + kNetlinkHeaderSize, sizeof(msg));
  // Runs with g_ChannelLock released, since a handler that answers through send_data_to_user takes
  // that lock again and the mutex is not recursive.
  Dispatch(&msg);
}

// Returns -1 only for bad arguments; 0 does not tell whether the frame was delivered or dropped.
int send_data_to_user(const void* payload, int len) {
  if (payload == nullptr || len < 0) return -1;
  // On the stack: the packet path allocates nothing while holding a log lock.
  ChannelFrame frame;
  // Frames have one fixed size: a shorter payload is padded with these zeros, a longer one is cut
  // to kPayloadSize.
  std::memset(&frame, 0, sizeof(frame));
  frame.header.nlmsg_len = kFrameSize;
  std::memcpy(&frame.payload, payload, std::min(len, kPayloadSize));

  std::lock_guard<std::mutex> lock(g_ChannelLock);
  if (!g_Peer.known) return 0;
  if (g_Sink) {
    // Called under g_ChannelLock, so a sink must not call back into functions here that take it.
    g_Sink(frame);
    return 0;
  }
  // An unnamed sender cannot be answered; a full or vanished daemon loses the frame.
  if (g_ChannelFd >= 0 && g_Peer.addr_len > sizeof(sa_family_t))
    sendto(g_ChannelFd, &frame, kFrameSize, MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&g_Peer.addr), g_Peer.addr_len);
  return 0;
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

// Returns 1 once the thread runs, -1 on failure or when a channel is already open, which a
// joinable thread marks.
int create_netlink(const char* path) {
  std::lock_guard<std::mutex> guard(g_ChannelThreadLock);
  if (path == nullptr || g_ReceiveThread.joinable()) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, as the strcpy below also needs room for the terminating zero.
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
  // A socket file left at this path would make bind fail with the address in use.
  unlink(path);
  // Only the owner (root) may configure the engine: the socket is created 0600.
  mode_t old_mask = umask(0177);
  int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  umask(old_mask);
  if (rc != 0 || pipe2(g_StopPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "zel_module: channel %s: %s\n", path, std::strerror(errno));
    close(fd);
    return -1;
  }
  {
    // Set before the thread starts, so that an answer to the very first frame finds the socket.
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    g_ChannelFd = fd;
  }
  g_ChannelPath = path;
  g_ReceiveThread = std::thread(ReceiveLoop, fd, g_StopPipe[0]);
  return 1;
}

// Must not be called on the receive thread, which would then join itself. A sink that was set
// stays set.
int close_netlink() {
  std::lock_guard<std::mutex> guard(g_ChannelThreadLock);
  // With no thread there may still be a peer, recorded by a direct call of kernel_receive; it is
  // forgotten as well.
  if (!g_ReceiveThread.joinable()) {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    g_Peer = Peer{};
    return 1;
  }
  char stop = 1;
  (void)!write(g_StopPipe[1], &stop, 1);
  // Joined before any descriptor is closed, so the thread cannot poll a number that was closed or
  // reused.
  g_ReceiveThread.join();
  close(g_StopPipe[0]);
  close(g_StopPipe[1]);
  g_StopPipe[0] = g_StopPipe[1] = -1;
  {
    // Closing and resetting under the lock keeps a concurrent send_data_to_user from using a
    // descriptor number that now belongs to something else.
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    close(g_ChannelFd);
    g_ChannelFd = -1;
    g_Peer = Peer{};
  }
  unlink(g_ChannelPath.c_str());
  g_ChannelPath.clear();
  return 1;
}

