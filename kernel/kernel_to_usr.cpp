/*
 * Takes configuration messages from a Unix datagram socket into the rule store and sends packet,
 * file and debug logs back to the last sender over the same socket. A receive thread passes each
 * datagram to kernel_receive, which notes the sender as peer and dispatches the message by type;
 * the handler edits a private copy of the store and publishes it. Reader sections see one
 * unchanging snapshot, and a replaced one is freed after its readers leave. A thread must
 * therefore not change the configuration inside its own read section. Log writers first consult
 * the store, then build an entry, drop or merge repeats, and send through send_data_to_user.
 */
#include "kernel_to_usr.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "system_k.h"
#include "rules_check_uk.h"
#include "system_uk.h"

// ============================================================================
// Rule store: published snapshots with reader sections.
//
// Each reader thread owns one slot whose counter is odd while it is inside a
// read section. After publishing a new snapshot the writer waits, per slot,
// until an odd counter has moved on; then no reader can still hold the old
// snapshot and it is freed. Readers only touch their own cache line.
// ============================================================================
namespace {

constexpr int kReaderSlots = 512;

// The counter is even outside a section and odd inside. A slot handed from a finished thread to a
// new one keeps its number, so the parity must be even at hand-over.
struct alignas(64) ReaderSlot {
  std::atomic<uint64_t> seq{0};
  std::atomic<bool> claimed{false};
};

ReaderSlot g_ReaderSlots[kReaderSlots];
// Threads beyond kReaderSlots share this counter of active readers.
alignas(64) std::atomic<uint64_t> g_OverflowReaders{0};

// Readers always find a valid store, even before the first message. This one is static, so
// g_OwnedStore stays null while it is current and the first update frees nothing.
const RuleStore g_EmptyStore{};
std::atomic<const RuleStore*> g_CurrentStore{&g_EmptyStore};
std::unique_ptr<RuleStore> g_OwnedStore;  // what g_CurrentStore points to, unless empty
std::mutex g_StoreWriteLock;

// Per-thread reader state, built on the thread's first use. depth counts nested sections and store
// holds the snapshot the outermost one loaded, so nested readers see the same rules even if a new
// store is published in between.
struct ThreadReader {
  ReaderSlot* slot = nullptr;
  bool overflow = false;
  int depth = 0;
  const RuleStore* store = nullptr;

  ThreadReader() {
    for (auto& s : g_ReaderSlots) {
      bool expected = false;
      // The plain load skips taken slots cheaply; the exchange decides the race when two threads
      // want the same free slot.
      if (!s.claimed.load(std::memory_order_relaxed) &&
          s.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        slot = &s;
        return;
      }
    }
    // The choice lasts for the thread's lifetime: it stays on the shared counter even if a slot
    // becomes free later.
    overflow = true;
  }
  ~ThreadReader() {
    // Releasing the claim lets another thread reuse the slot; its acquire on claiming pairs with
    // this store.
    if (slot != nullptr) slot->claimed.store(false, std::memory_order_release);
  }
};

ThreadReader& ThisReader() {
  thread_local ThreadReader reader;
  return reader;
}

// Waits until no reader can still see a snapshot published before now.
void WaitForReaders() {
  for (auto& s : g_ReaderSlots) {
    // The reader raises its counter before loading the store pointer, and the writer stores the
    // pointer before reading the counter, both sequentially consistent. So either the writer sees
    // the odd counter or the reader gets the new store. With weaker ordering both could miss each
    // other and a snapshot in use would be freed.
    uint64_t v = s.seq.load(std::memory_order_seq_cst);
    // Example: a slot at 7 is inside a section, so the writer waits until it is no longer 7. At 8
    // the reader has left; at 9 it has already entered again, but with the newly published store,
    // so there is no need to wait for it.
    if ((v & 1) == 0) continue;
    while (s.seq.load(std::memory_order_acquire) == v) std::this_thread::yield();
  }
  while (g_OverflowReaders.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// Returns -1 for anything that is not a hex digit, including the terminator, which is what stops
// ParseMac at the end of a short text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "xx-xx-xx-xx-xx-xx" in either case, nothing after: the only texts that can
// equal a formatted MAC.
bool ParseMac(const char* text, unsigned char (&mac)[6]) {
  for (int i = 0; i < 6; ++i) {
    // The low digit is read only after a valid high digit, so a text that ends early is not read
    // past its terminator. "1B" gives 1 << 4 | 11, that is 27.
    int hi = HexDigit(text[i * 3]), lo = hi < 0 ? -1 : HexDigit(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return false;
    mac[i] = static_cast<unsigned char>(hi << 4 | lo);
    // After the sixth pair the byte at index 17 must be the terminator. On failure mac may be
    // partly filled, so it counts only together with a true result.
    if (text[i * 3 + 2] != (i < 5 ? '-' : '\0')) return false;
  }
  return true;
}

// Rebuilds the parsed addresses from the texts on every publish, so they cannot lag behind the
// tables. Entries past the counts keep their reset values, and the loops stop at the table size
// even if a count is larger.
void Derive(RuleStore& s) {
  s.derived = RuleStore::Derived{};
  for (int i = 0; i < s.g_nLocalNetCnt && i < kMaxLocalNets; ++i)
    s.derived.local_ip[i] = ParseRuleAddress(s.g_LocalNetInfo[i].ip);
  for (int i = 0; i < s.g_nTerminalCnt && i < kMaxTerminals; ++i) {
    s.derived.terminal_ip[i] = ParseRuleAddress(s.g_TerminalInfos[i].ip);
    s.derived.terminal_mac_valid[i] =
        ParseMac(s.g_TerminalInfos[i].mac, s.derived.terminal_mac[i]);
  }
}

// Applies `change` to a copy of the current store and publishes the copy.
template <typename F>
void UpdateRuleStore(F change) {
  // The depth check comes before the lock, so the mistake shows at once instead of as a hang in
  // WaitForReaders.
  if (ThisReader().depth > 0) {
    // Waiting for readers would wait for this very thread.
    std::fprintf(stderr, "zel_module: configuration changed inside a read section\n");
    std::abort();
  }
  // Held until the old store is gone, so writers run one after another and no update is lost
  // between copying and publishing.
  std::lock_guard<std::mutex> lock(g_StoreWriteLock);
  // A relaxed load is enough here: the pointer changes only under the write lock, which this
  // thread holds.
  auto next = std::make_unique<RuleStore>(*g_CurrentStore.load(std::memory_order_relaxed));
  change(*next);
  Derive(*next);
  // From here new sections get the new store. The old one must outlive this line, because sections
  // already open still read it.
  g_CurrentStore.store(next.get(), std::memory_order_seq_cst);
  std::unique_ptr<RuleStore> old = std::move(g_OwnedStore);
  g_OwnedStore = std::move(next);
  WaitForReaders();
  // `old` is freed here, after every reader that could hold it has left.
}

}  // namespace

RuleStore::ParsedAddress ParseRuleAddress(const char* text) {
  RuleStore::ParsedAddress a{};
  unsigned vals[4];
  char tail;
  if (std::sscanf(text, "%3u.%3u.%3u.%3u%c", &vals[0], &vals[1], &vals[2], &vals[3], &tail) == 4 &&
      vals[0] < 256 && vals[1] < 256 && vals[2] < 256 && vals[3] < 256) {
    for (int i = 0; i < 4; ++i) a.ip[i] = static_cast<unsigned char>(vals[i]);
    // Trusted only where the primitive agrees byte for byte.
    a.exact = IfIPMatch2(text, a.ip) == 1;
  }
  return a;
}

// Opens a section, or joins the one this thread already has. Only the outermost reader touches the
// counter and loads the pointer; inner ones reuse its snapshot.
RuleStoreReader::RuleStoreReader() {
  ThreadReader& r = ThisReader();
  outer_ = r.depth++ == 0;
  if (outer_) {
    if (r.slot != nullptr)
      r.slot->seq.fetch_add(1, std::memory_order_seq_cst);
    else
      g_OverflowReaders.fetch_add(1, std::memory_order_seq_cst);
    r.store = g_CurrentStore.load(std::memory_order_seq_cst);
  }
  store_ = r.store;
}

// The release order keeps all reads of the snapshot before the counter change the writer waits
// for. Nested readers must end before the outermost one, on the same thread, since the snapshot
// may be freed once that one is gone.
RuleStoreReader::~RuleStoreReader() {
  ThreadReader& r = ThisReader();
  --r.depth;
  if (outer_) {
    r.store = nullptr;
    if (r.slot != nullptr)
      r.slot->seq.fetch_add(1, std::memory_order_release);
    else
      g_OverflowReaders.fetch_sub(1, std::memory_order_release);
  }
}

// ============================================================================
// Rule intake
// ============================================================================
namespace {

// Records of size `record` that fit the body.
constexpr int BodyRoom(size_t record) { return static_cast<int>(kPayloadBodySize / record); }

// Texts from the daemon are terminated inside their fields and list counts
// kept within their slots, so no reader can run past a field.
template <size_t N>
void Terminate(char (&text)[N]) {
  // The last byte is overwritten whatever it held, so a text that fills its field completely loses
  // its final character.
  text[N - 1] = '\0';
}
int32_t ClampCount(int32_t n) { return n < 0 ? 0 : (n > kMaxPortTokens ? kMaxPortTokens : n); }

void Sanitize(FirewallRulesInfo& r) {
  Terminate(r.rulesid);
  Terminate(r.protocol_type);
  for (auto& slot : r.srcports) Terminate(slot);
  for (auto& slot : r.destports) Terminate(slot);
  r.srcports_cnt = ClampCount(r.srcports_cnt);
  r.destports_cnt = ClampCount(r.destports_cnt);
  Terminate(r.timesegs);
}
void Sanitize(FileRulesInfo& r) {
  Terminate(r.rulesid);
  Terminate(r.filetypes);
  Terminate(r.ftpcmds);
  Terminate(r.timesegs);
}
void Sanitize(TerminalInfo& t) {
  Terminate(t.id);
  Terminate(t.host_name);
  Terminate(t.ip);
  Terminate(t.mac);
}
void Sanitize(LocalNetInfo& n) {
  Terminate(n.name);
  Terminate(n.ip);
  Terminate(n.netmask);
  Terminate(n.gateway);
  Terminate(n.dns);
}
// Fallback for records without texts. A new record type with text fields needs its own overload,
// placed above BodyRecord, or its texts would pass through here unterminated.
template <typename T>
void Sanitize(T&) {}

// Copies the record out byte by byte, as its offset in the body need not suit the alignment of T.
// The index is not checked, so callers must keep it within BodyRoom.
template <typename T>
T BodyRecord(const KernelMessage* msg, int index) {
  T out;
  std::memcpy(&out, msg->body + index * sizeof(T), sizeof(T));
  Sanitize(out);
  return out;
}

int32_t BodyWord(const KernelMessage* msg) { return BodyRecord<int32_t>(msg, 0); }

// Appending kinds carry one record; a full table ignores further records.
template <typename T, size_t N>
int AppendOne(const KernelMessage* msg, T (RuleStore::*table)[N], int32_t RuleStore::*count) {
  if (msg->count < 1) return -1;
  int result = 0;
  UpdateRuleStore([&](RuleStore& s) {
    // Tested on the copy inside the write lock, so the count cannot change before the slot is
    // filled. The last index accepted is N - 1.
    if (s.*count < 0 || s.*count >= static_cast<int32_t>(N)) {
      result = -1;
      return;
    }
    (s.*table)[s.*count] = BodyRecord<T>(msg, 0);
    ++(s.*count);
  });
  return result;
}

}  // namespace

int receive_firewall_rules(const KernelMessage* msg) {
  return AppendOne(msg, &RuleStore::g_FirewallRulesInfos, &RuleStore::g_nFirewallRulesCnt);
}

int receive_file_rules(const KernelMessage* msg) {
  return AppendOne(msg, &RuleStore::g_FileRulesInfos, &RuleStore::g_nFileRulesCnt);
}

int receive_log_param(const KernelMessage* msg) {
  if (msg->count < 1) return -1;
  UpdateRuleStore([&](RuleStore& s) { s.g_LogParam = BodyRecord<LogParam>(msg, 0); });
  return 0;
}

int receive_othermonitor_param(const KernelMessage* msg) {
  if (msg->count < 1) return -1;
  UpdateRuleStore(
      [&](RuleStore& s) { s.g_OtherMonitorParam = BodyRecord<OtherMonitorParam>(msg, 0); });
  return 0;
}

int receive_pausemonitor_cmd(const KernelMessage* msg) {
  int32_t value = BodyWord(msg);
  UpdateRuleStore([&](RuleStore& s) { s.g_bPauseMonitor = value; });
  ::g_bPauseMonitor.store(value);  // the library's IsPauseMonitor reads this copy
  return 0;
}

int receive_resetconfig_cmd(const KernelMessage*) { return ResetAllRulesParam(); }

// Clears rules, tables and parameters but carries the pause and debug switches over, so a reset
// neither resumes a paused monitor nor turns debugging off. Returns 1, unlike the other handlers,
// which return 0 on success.
int ResetAllRulesParam() {
  UpdateRuleStore([](RuleStore& s) {
    int32_t pause = s.g_bPauseMonitor;
    int32_t debug = s.g_bNetWorkDebug;
    s = RuleStore{};
    s.g_bPauseMonitor = pause;
    s.g_bNetWorkDebug = debug;
  });
  return 1;
}

// An empty message clears the table and returns -1; each later message appends one network. A
// sender replaces the list by sending the empty message first.
int receive_network_info(const KernelMessage* msg) {
  if (msg->count < 1) {
    UpdateRuleStore([](RuleStore& s) { s.g_nLocalNetCnt = 0; });
    return -1;
  }
  return AppendOne(msg, &RuleStore::g_LocalNetInfo, &RuleStore::g_nLocalNetCnt);
}

// The body holds 10 terminals, the table 30: the reserved word gives the table
// index of the first record carried. 0 replaces the table; a message
// continuing at the current count appends to it.
int receive_terminal_info(const KernelMessage* msg) {
  // Example: 25 terminals arrive as three messages with first 0, 10 and 20, carrying 10, 10 and 5
  // records. The last one takes min(5, 10, 30 - 20) = 5 and leaves the count at 25.
  int32_t first = msg->reserved;
  int result = 0;
  UpdateRuleStore([&](RuleStore& s) {
    // A negative index is refused here too, because the stored count is never below 0; the
    // subscript below relies on that.
    if (first != 0 && first != s.g_nTerminalCnt) {
      result = -1;  // out of sequence: keep the table as it is
      return;
    }
    if (msg->count < 1) {
      if (first == 0) s.g_nTerminalCnt = 0;
      return;
    }
    int n = std::min({static_cast<int>(msg->count), BodyRoom(sizeof(TerminalInfo)),
                      kMaxTerminals - first});
    std::memset(&s.g_TerminalInfos[first], 0, n * sizeof(TerminalInfo));
    for (int i = 0; i < n; ++i) s.g_TerminalInfos[first + i] = BodyRecord<TerminalInfo>(msg, i);
    s.g_nTerminalCnt = first + n;
  });
  return result;
}

// Unlike the terminals, each message replaces the whole table; records beyond the body or the
// table size are dropped, and an empty message clears it.
int receive_netsegfrobid_info(const KernelMessage* msg) {
  UpdateRuleStore([&](RuleStore& s) {
    if (msg->count < 1) {
      s.g_nNetSegForbidInfoCnt = 0;
      return;
    }
    int n = std::min({static_cast<int>(msg->count), BodyRoom(sizeof(NetSegForbidInfo)),
                      kMaxNetSegForbid});
    std::memset(s.g_NetSegForbidInfos, 0, n * sizeof(NetSegForbidInfo));
    for (int i = 0; i < n; ++i) s.g_NetSegForbidInfos[i] = BodyRecord<NetSegForbidInfo>(msg, i);
    s.g_nNetSegForbidInfoCnt = n;
  });
  return 0;
}

int receive_netdebug_param(const KernelMessage* msg) {
  if (msg->count < 1) return -1;
  int32_t value = BodyWord(msg);
  UpdateRuleStore([&](RuleStore& s) { s.g_bNetWorkDebug = value; });
  return 0;
}

// ============================================================================
// Channel
// ============================================================================
namespace {

struct Peer {
  bool known = false;  // nothing is sent before the first message arrived
  uint32_t pid = 0;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
};

std::mutex g_ChannelLock;  // guards the peer, the sink and the socket's use for sending
Peer g_Peer;
FrameSink g_Sink;
int g_ChannelFd = -1;

std::mutex g_ChannelThreadLock;  // create/close
std::thread g_ReceiveThread;
int g_StopPipe[2] = {-1, -1};
std::string g_ChannelPath;

// Handler results are ignored, so the sender gets no reply about a refused message.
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
    // The stop pipe is checked first, so a steady flow of messages cannot delay shutdown.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_un from{};
    socklen_t fromlen = sizeof(from);
    // The call does not block even if the datagram announced by poll is gone, as a blocked thread
    // would miss the stop pipe.
    ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromlen);
    if (n < 0) continue;
    kernel_receive(buf, static_cast<size_t>(n), &from, fromlen);
  }
}

}  // namespace

void kernel_receive(const unsigned char* frame, size_t len, const void* from, size_t fromlen) {
  // The header is copied out before use, and its stated length must cover the header and lie
  // within the bytes received, so the later copies stay inside the frame.
  if (frame == nullptr || len < static_cast<size_t>(kNetlinkHeaderSize)) return;
  nlmsghdr hdr;
  std::memcpy(&hdr, frame, sizeof(hdr));
  if (hdr.nlmsg_len < static_cast<uint32_t>(kNetlinkHeaderSize) || hdr.nlmsg_len > len) return;
  {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    // Any frame with a valid header makes its sender the peer, even one too short to carry a
    // message. A daemon can thus register for logs with a bare header.
    g_Peer.known = true;
    g_Peer.pid = hdr.nlmsg_pid;
    g_Peer.addr_len = 0;
    if (from != nullptr && fromlen > 0 && fromlen <= sizeof(g_Peer.addr)) {
      std::memcpy(&g_Peer.addr, from, fromlen);
      g_Peer.addr_len = static_cast<socklen_t>(fromlen);
    }
  }
  // The peer lock is already released at this point, because an update may wait for readers and
  // senders should not be held up meanwhile.
  if (hdr.nlmsg_len - kNetlinkHeaderSize < static_cast<uint32_t>(kPayloadSize)) return;
  KernelMessage msg;
  std::memcpy(&msg, frame + kNetlinkHeaderSize, sizeof(msg));
  Dispatch(&msg);
}

// Returns -1 only for bad arguments; 0 does not mean delivery, since a frame without a peer or
// with a full receiver is dropped. Longer payloads are cut to kPayloadSize and shorter ones padded
// with zeros.
int send_data_to_user(const void* payload, int len) {
  if (payload == nullptr || len < 0) return -1;
  // On the stack: the packet path allocates nothing while holding a log lock.
  ChannelFrame frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.header.nlmsg_len = kFrameSize;
  std::memcpy(&frame.payload, payload, std::min(len, kPayloadSize));

  std::lock_guard<std::mutex> lock(g_ChannelLock);
  if (!g_Peer.known) return 0;
  if (g_Sink) {
    // The sink runs with the channel lock held, so it must not send, ask for the peer or replace
    // the sink itself, or it would deadlock.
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

void SetFrameSink(FrameSink sink) {
  std::lock_guard<std::mutex> lock(g_ChannelLock);
  g_Sink = std::move(sink);
}

// Returns 1 once the socket is bound and the receive thread runs, -1 on failure or if a channel is
// already open.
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
  // A socket file left by an earlier run would make bind fail with an address in use.
  unlink(path);
  // Only the owner (root) may configure the engine: the socket is created 0600.
  mode_t old_mask = umask(0177);
  // The umask belongs to the whole process, so it is narrowed just for this call and restored
  // right after.
  int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  umask(old_mask);
  if (rc != 0 || pipe2(g_StopPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "zel_module: channel %s: %s\n", path, std::strerror(errno));
    close(fd);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    g_ChannelFd = fd;
  }
  g_ChannelPath = path;
  g_ReceiveThread = std::thread(ReceiveLoop, fd, g_StopPipe[0]);
  return 1;
}

// Must not be called inside a read section: the receive thread may be waiting for that section to
// end while this thread waits to join it.
int close_netlink() {
  std::lock_guard<std::mutex> guard(g_ChannelThreadLock);
  if (!g_ReceiveThread.joinable()) {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    g_Peer = Peer{};
    return 1;
  }
  char stop = 1;
  (void)!write(g_StopPipe[1], &stop, 1);
  // Joined without the channel lock, which the receive thread may need to finish its message. The
  // descriptors are closed afterwards, so the loop cannot poll a closed or reused one.
  g_ReceiveThread.join();
  close(g_StopPipe[0]);
  close(g_StopPipe[1]);
  g_StopPipe[0] = g_StopPipe[1] = -1;
  {
    std::lock_guard<std::mutex> lock(g_ChannelLock);
    close(g_ChannelFd);
    g_ChannelFd = -1;
    g_Peer = Peer{};
  }
  unlink(g_ChannelPath.c_str());
  g_ChannelPath.clear();
  return 1;
}

// ============================================================================
// Event logs
// ============================================================================
namespace {

std::mutex g_MonitorLock;  // the packet log buffer is shared by every queue thread
MonitorCase g_MonitorCase[kMaxMonitorCasesPerMsg];
// Stays below kMaxMonitorCasesPerMsg between calls, which is why a new entry can be stored before
// the count is tested.
int g_nSaveMonitorCase = 0;

std::mutex g_LastFileLogLock;
FileTransLog g_LastFileTransLog{};

bool PacketLogOn(const LogParam& p) {
  return p.ifsave_log != 0 && p.save_packetlog != 0 && p.log_save_days > 0;
}
bool FileLogOn(const LogParam& p) {
  return p.ifsave_log != 0 && p.save_filelog != 0 && p.log_save_days > 0;
}

// Copies text into a fixed field, cut to fit and terminated.
template <size_t N>
void CopyField(char (&dst)[N], const char* src) {
  std::memset(dst, 0, N);
  if (src != nullptr) std::strncpy(dst, src, N - 1);
}

void FormatAddress(const uint32_t* addr, char (&out)[16]) {
  unsigned char b[4];
  std::memcpy(b, addr, 4);
  std::memset(out, 0, sizeof(out));
  std::snprintf(out, sizeof(out), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

int SendMessage(int32_t type, int32_t count, const void* body, size_t body_len) {
  KernelMessage msg{};
  msg.type = type;
  msg.count = count;
  std::memcpy(msg.body, body, std::min(body_len, sizeof(msg.body)));
  return send_data_to_user(&msg, sizeof(msg));
}

// GetCurrentTime, formatted once per second per thread.
void CurrentTimeText(char (&out)[28]) {
  thread_local int64_t cached_second = -1;
  thread_local char cached[20];
  // The cached second starts at -1, so the first call on a thread always formats; further calls in
  // the same second just copy the text.
  int64_t now = GetCurrentSecTime();
  if (now != cached_second) {
    GetCurrentTime(cached);
    cached_second = now;
  }
  std::memset(out, 0, sizeof(out));
  std::memcpy(out, cached, sizeof(cached));
}

bool SameFlow(const MonitorCase& a, const MonitorCase& b) {
  return std::strcmp(a.srcip, b.srcip) == 0 && std::strcmp(a.dstip, b.dstip) == 0 &&
         a.srcport == b.srcport && a.dstport == b.dstport;
}

}  // namespace

int WriteDataPacketLog(const char* srcip, const char* dstip, const char* protocol, uint16_t sport,
                       uint16_t dport, int32_t buffer_size, int action, int reason) {
  {
    // The section ends before the log lock is taken, so a configuration change never waits for a
    // thread queued on that lock.
    RuleStoreReader rules;
    if (!PacketLogOn(rules->g_LogParam)) return 0;
  }
  MonitorCase entry{};
  CopyField(entry.srcip, srcip);
  CopyField(entry.dstip, dstip);
  CopyField(entry.packet_type, protocol);
  entry.srcport = sport;
  entry.dstport = dport;
  entry.packet_size = buffer_size;
  entry.action = action;
  entry.stopreason = reason;
  CurrentTimeText(entry.time);

  // The full batch is sent after the lock is released, so queue threads do
  // not wait on the channel.
  MonitorCase batch[kMaxMonitorCasesPerMsg];
  {
    std::lock_guard<std::mutex> lock(g_MonitorLock);
    // A packet of the same flow as the newest entry replaces it, so a run of them takes one place
    // and keeps the latest time, size and action. In the sequence A, A, B, A three entries remain.
    if (g_nSaveMonitorCase > 0 && SameFlow(g_MonitorCase[g_nSaveMonitorCase - 1], entry)) {
      g_MonitorCase[g_nSaveMonitorCase - 1] = entry;
      return 1;
    }
    g_MonitorCase[g_nSaveMonitorCase++] = entry;
    if (g_nSaveMonitorCase < kMaxMonitorCasesPerMsg) return 1;
    std::memcpy(batch, g_MonitorCase, sizeof(batch));
    g_nSaveMonitorCase = 0;
  }
  SendMessage(MSG_MONITOR_CASES, kMaxMonitorCasesPerMsg, batch, sizeof(batch));
  return 1;
}

// Returns 0 for equal and -1 otherwise. The times are not compared, so a repeat counts as one
// however much later it comes. The length is range-checked before it limits the name comparison,
// because a name that fills its field has no terminator.
int CompareFileLog(const FileTransLog& entry, const FileTransLog& last) {
  bool same = entry.file_name_len == last.file_name_len &&
              entry.file_name_len >= 0 &&
              entry.file_name_len <= static_cast<int32_t>(sizeof(entry.ftp_file_name)) &&
              std::memcmp(entry.ftp_file_name, last.ftp_file_name, entry.file_name_len) == 0 &&
              entry.ftp_up_or_down == last.ftp_up_or_down && entry.ftp_action == last.ftp_action &&
              entry.file_protocol_type == last.file_protocol_type &&
              entry.file_name_code_type == last.file_name_code_type &&
              std::strncmp(entry.ftp_src_ip, last.ftp_src_ip, sizeof(entry.ftp_src_ip)) == 0 &&
              std::strncmp(entry.ftp_dst_ip, last.ftp_dst_ip, sizeof(entry.ftp_dst_ip)) == 0 &&
              std::strncmp(entry.log_content, last.log_content, sizeof(entry.log_content)) == 0;
  return same ? 0 : -1;
}

int CompareWithLastLog(const FileTransLog& entry, const FileTransLog& last) {
  return CompareFileLog(entry, last);
}

// Returns 1 when an entry was sent, and 0 when logging is off, the name is empty, an argument is
// null or the entry repeats the last one.
int WriteFileTransLog(const uint32_t* addr1, const uint32_t* addr2, const unsigned char* name,
                      int name_len, int code_type, int action, int direction, int reason,
                      int protocol) {
  if (name == nullptr || name_len <= 0 || addr1 == nullptr || addr2 == nullptr) return 0;
  {
    RuleStoreReader rules;
    if (!FileLogOn(rules->g_LogParam)) return 0;
  }
  FileTransLog entry{};
  entry.log_type = 7;
  FormatAddress(addr1, entry.ftp_src_ip);
  FormatAddress(addr2, entry.ftp_dst_ip);
  // Longer names keep their first 256 bytes, the size of the field.
  int n = std::min(name_len, static_cast<int>(sizeof(entry.ftp_file_name)));
  std::memcpy(entry.ftp_file_name, name, n);
  entry.file_name_len = n;
  entry.file_name_code_type = code_type;
  entry.ftp_up_or_down = direction;
  entry.ftp_action = action;
  entry.file_protocol_type = protocol;
  GetCurrentTime(entry.log_datetime);
  entry.event_time = static_cast<int32_t>(GetCurrentSecTime());
  // The reason is stored as text for action 1, for example "22", and left empty otherwise. As it
  // takes part in the comparison, the same file stopped for another reason is logged again.
  if (action == 1) std::snprintf(entry.log_content, sizeof(entry.log_content), "%d", reason);

  // Held across comparing, sending and remembering, so two threads with the same entry cannot both
  // send it. Only the directly preceding entry counts: A, B, A is logged three times.
  std::lock_guard<std::mutex> lock(g_LastFileLogLock);
  if (CompareWithLastLog(entry, g_LastFileTransLog) == 0) return 0;
  SendMessage(MSG_FILE_LOG, 1, &entry, sizeof(entry));
  g_LastFileTransLog = entry;
  return 1;
}

int SendDebugInfo(const char* text) {
  if (text == nullptr) return 0;
  // One byte more than the text limit and zeroed, so a text cut at kMaxDebugText still ends with a
  // terminator.
  char area[kMaxDebugText + 1] = {};
  std::strncpy(area, text, kMaxDebugText);
  SendMessage(MSG_DEBUG_TEXT, 1, area, sizeof(area));
  return 0;
}

// Discards buffered packet entries without sending them and forgets the last file entry, so the
// next transfer is logged even if it repeats an earlier one. The two locks are taken in turn, not
// together.
void ResetEventLogs() {
  {
    std::lock_guard<std::mutex> lock(g_MonitorLock);
    g_nSaveMonitorCase = 0;
    std::memset(g_MonitorCase, 0, sizeof(g_MonitorCase));
  }
  std::lock_guard<std::mutex> lock(g_LastFileLogLock);
  g_LastFileTransLog = FileTransLog{};
}
