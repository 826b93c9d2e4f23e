/*
 * Loads the daemon's configuration from the database, sends it to the engine as fixed-size
 * datagrams, and receives the engine's log records and state. Senders build a KernelMessage, and
 * send_to_kernel puts each one in a frame under one lock. A refresh sends its records between a
 * begin and a done message carrying the same number, and refresh_lock keeps refreshes apart. The
 * receive loop runs on its own thread, stores and confirms events, and wakes ProbeEngine when a
 * state message arrives. CheckEngineOnce uses such probes to find an engine without configuration
 * and refresh it.
 */
#include "usr_to_kernel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "db/db_access.h"
#include "db/db_log.h"
#include "db/db_rules.h"
#include "daemon_counters.h"
#include "daemon_settings.h"
#include "hash_list.h"
#include "debuglog.h"
#include "recent_numbers.h"
#include "system.h"
#include "time_segments.h"

// g_FileRulesInfos, g_nFileRulesCnt and g_bPauseMonitor are defined by the file-check library.
std::mutex g_FileRulesLock;

namespace {

std::mutex path_lock;
std::string engine_socket_path = "/run/zel/engine.sock";

// Holds -1 while closed. The receive loop compares it with the descriptor it started on to learn
// that the channel was closed or reopened.
std::atomic<int> g_nSockfd{-1};
// Guards opening and closing the socket against the receiving thread.
std::mutex sock_lock;
// Read and written under sock_lock. It decides who closes the descriptor: the receive loop while
// it runs, otherwise close_sock_to_kernel.
bool receiver_running = false;
// Guards the send buffer: one whole send at a time.
std::mutex send_lock;
std::unique_ptr<ChannelFrame> g_plMsgHdr;
// Whole refreshes never overlap.
std::mutex refresh_lock;

// Numbers of refreshes and probes; a refresh number is never 0, and a
// restarted daemon starts elsewhere, so an engine never mixes two refreshes.
std::atomic<uint32_t> refresh_number{0};
// Each probe takes a new number, so a late answer to an earlier probe is not taken for the current
// one.
std::atomic<uint32_t> probe_number{0};

uint32_t NextRefreshNumber() {
  uint32_t expected = 0, seed = 0;
  if (refresh_number.load() == 0) {
    // Without random bytes the process id serves as the seed: pid 4660 (0x1234) gives 0x12340000,
    // stored as 0x12340001, and the first refresh gets 0x12340002.
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = static_cast<uint32_t>(::getpid()) << 16;
    // The low bit keeps the stored seed from being 0, which means not seeded yet. If two threads
    // get here together, the exchange succeeds for one and the other goes on from that seed.
    refresh_number.compare_exchange_strong(expected, seed | 1);
  }
  uint32_t n = ++refresh_number;
  // After 0xFFFFFFFF the counter wraps to 0; the second increment skips that and returns 1.
  return n != 0 ? n : ++refresh_number;
}

// The engine's last answer; written by the receiving thread.
std::mutex state_lock;
std::condition_variable state_arrived;
EngineState engine_state{};
// Until the first state message, engine_state is all zeros and must not be matched against a probe
// number.
bool state_known = false;

// What the connection check last saw; used by its own thread only.
struct EngineWatch {
  bool answering = true;  // nothing logged before the first silence
  // Stays false until the first answer, so the zero start_id is not compared and no restart is
  // logged for it.
  bool seen = false;
  uint32_t start_id[2] = {0, 0};
};
EngineWatch engine_watch;
// The check thread's finding in a form that other threads may read; engine_watch itself has no
// lock.
std::atomic<bool> engine_answering{false};

// Two frames in flight at most: a refresh moves at the pace the engine reads,
// and a stuck engine makes a send fail instead of hanging the caller.
constexpr int kSendBufBytes = 2 * kFrameSize;
constexpr int kSendTimeoutSec = 2;

// The length covers the family field, the path and its closing NUL: on Linux the 20 characters of
// /run/zel/engine.sock give 2 + 20 + 1 = 23.
sockaddr_un UnixAddr(const std::string& path, socklen_t* len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(a.sun_path) + 1);
  return a;
}

std::string EnginePath() {
  std::lock_guard<std::mutex> lock(path_lock);
  return engine_socket_path;
}

// Bytes after the body stay zero, and a body larger than the message is cut to fit, so callers
// must split longer lists themselves.
KernelMessage Payload(int type, int count, const void* body, size_t size) {
  KernelMessage m{};
  m.type = type;
  m.count = count;
  std::memcpy(m.body, body, std::min(size, sizeof m.body));
  return m;
}

// Turns the -1 of send_to_kernel into 1, the senders' code for a failed send.
int SendRecord(int type, int count, const void* body, size_t size) {
  KernelMessage m = Payload(type, count, body, size);
  return send_to_kernel(&m, kPayloadSize) == 0 ? 0 : 1;
}

bool FromEngine(const sockaddr_un& from, socklen_t len) {
  // A sender that never bound a name comes with the family field alone, so there is no path to
  // compare.
  if (len <= offsetof(sockaddr_un, sun_path)) return false;
  // The length is bounded because a received socket path need not end in a NUL.
  size_t n = strnlen(from.sun_path, len - offsetof(sockaddr_un, sun_path));
  return std::string(from.sun_path, n) == EnginePath();
}

}  // namespace

// Belongs before create_sock_to_kernel: the daemon's own path is derived from this one again on
// each call, both when binding and when unlinking at close.
void SetChannelSocketPath(const std::string& engine_path) {
  std::lock_guard<std::mutex> lock(path_lock);
  engine_socket_path = engine_path;
}

std::string GetDaemonSocketPath() { return EnginePath() + ".usock"; }

int create_sock_to_kernel() {
  close_sock_to_kernel();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string path = GetDaemonSocketPath();
  socklen_t len;
  sockaddr_un a = UnixAddr(path, &len);
  ::unlink(path.c_str());
  // Bind fails if the name already exists, even when it is only a file left by an earlier run;
  // hence the unlink before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  int sndbuf = kSendBufBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  timeval tv{kSendTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The descriptor is published only once it is bound and its limits are set, so no sender can use
  // it half prepared.
  std::lock_guard<std::mutex> lock(sock_lock);
  g_nSockfd = fd;
  return 0;
}

int close_sock_to_kernel() {
  // Waits for a send in progress, which may take until its timeout, so the descriptor is not
  // closed while sendto uses it.
  std::lock_guard<std::mutex> send(send_lock);
  std::lock_guard<std::mutex> lock(sock_lock);
  int fd = g_nSockfd.exchange(-1);
  if (fd >= 0) {
    // A blocked receive wakes up; the receiving thread closes the descriptor
    // itself, so that it is never reused under its feet.
    ::shutdown(fd, SHUT_RDWR);
    if (!receiver_running) ::close(fd);
    ::unlink(GetDaemonSocketPath().c_str());
  }
  return 1;
}

// Holding send_lock throughout protects both the shared frame and the descriptor, since
// close_sock_to_kernel needs the same lock. A closed channel, a timeout or an absent engine gives
// -1.
int send_to_kernel(const void* payload, int len) {
  if (!payload || len <= 0) return -1;
  std::lock_guard<std::mutex> lock(send_lock);
  int fd = g_nSockfd.load();
  if (fd < 0) return -1;
  if (!g_plMsgHdr) g_plMsgHdr = std::make_unique<ChannelFrame>();
  ChannelFrame& f = *g_plMsgHdr;
  // The frame is reused, so a short payload would otherwise carry the tail of the previous
  // message.
  std::memset(&f, 0, sizeof f);
  f.header.nlmsg_len = kFrameSize;
  f.header.nlmsg_pid = static_cast<uint32_t>(::getpid());
  std::memcpy(&f.payload, payload, std::min(len, kPayloadSize));
  socklen_t alen;
  // The socket is not connected; each send names the path anew, so an engine that restarted and
  // bound it again is reached without reopening the channel.
  sockaddr_un to = UnixAddr(EnginePath(), &alen);
  ssize_t n;
  do {
    n = ::sendto(fd, &f, sizeof f, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), alen);
  } while (n < 0 && errno == EINTR);
  // A datagram goes out whole or not at all, so there is no partial send to continue.
  return n > 0 ? 0 : -1;
}

int SendKernelValue(int type, int32_t value) {
  KernelMessage m = Payload(type, 1, &value, sizeof value);
  return send_to_kernel(&m, kPayloadSize);
}

int send_to_kernel_firewallrules_info() {
  std::vector<FirewallRulesInfo> rules(kMaxFirewallRecords);
  int unfit = 0;
  int n = GetAllFirewallRulesFromDB(rules.data(), &unfit);
  if (n < 0) return 2;
  for (int i = 0; i < n; ++i)
    if (SendRecord(MSG_FIREWALL_RULE, 1, &rules[i], sizeof rules[i]) != 0) return 1;
  return unfit > 0 ? kRefreshRuleUnfit : 0;
}

int send_to_kernel_filerules_info() {
  std::vector<FileRulesInfo> rules(kMaxFileRules);
  int n = GetAllFtpRulesFromDB(rules.data());
  if (n < 0) return 2;
  {
    // The lock covers only the copy, not the sends below, which can block. Copying the full array
    // also clears old entries: going from 5 rules to 3 overwrites the last two.
    std::lock_guard<std::mutex> lock(g_FileRulesLock);
    std::copy(rules.begin(), rules.end(), g_FileRulesInfos);
    g_nFileRulesCnt = n;
  }
  for (int i = 0; i < n; ++i)
    if (SendRecord(MSG_FILE_RULE, 1, &rules[i], sizeof rules[i]) != 0) return 1;
  return 0;
}

int send_to_kernel_hash_lists() {
  std::vector<HashDigest> lists[2];
  if (GetHashRulesFromDB(lists) != 0) return 2;
  std::shared_ptr<const std::vector<HashDigest>> sorted[2];
  for (int k : {HASH_LIST_DENY, HASH_LIST_ALLOW}) {
    SortHashList(&lists[k]);
    sorted[k] = std::make_shared<const std::vector<HashDigest>>(std::move(lists[k]));
  }
  // Both lists are replaced in one change. A reader still holding an earlier pointer keeps its
  // complete list, because the shared vectors are never modified.
  Settings().Change([&](DaemonSettings::Values& v) {
    for (int k : {HASH_LIST_DENY, HASH_LIST_ALLOW}) v.hash_list[k] = sorted[k];
  });
  for (int k : {HASH_LIST_DENY, HASH_LIST_ALLOW})
    for (const KernelMessage& m : HashListMessages(static_cast<HashListKind>(k), *sorted[k]))
      if (send_to_kernel(&m, kPayloadSize) != 0) return 1;
  return 0;
}

int send_to_kernel_terminal_info() {
  TerminalInfo list[kMaxTerminals] = {};
  int n = GetAllTerminalLstFromDB(list);
  if (n < 0) return 2;
  // Ten terminals fill a message: the first replaces the engine's table, each
  // further one continues it at the index in its reserved word.
  int first = 0;
  // The body runs at least once, so an empty list still sends a message with count 0 that replaces
  // the engine's table. With 23 terminals the counts are 10, 10 and 3, at indexes 0, 10 and 20.
  do {
    int k = std::min(n - first, kMaxTerminalsPerMsg);
    KernelMessage m = Payload(MSG_TERMINALS, k, list + first, static_cast<size_t>(k) * sizeof(TerminalInfo));
    m.reserved = first;
    if (send_to_kernel(&m, kPayloadSize) != 0) return 1;
    first += k;
  } while (first < n);
  return 0;
}

int send_to_kernel_netseg_forbid() {
  NetSegForbidInfo list[kMaxNetSegForbid] = {};
  int n = GetAllNetSegForbidFromDB(list);
  if (n < 0) return 2;
  // An empty list sends nothing, unlike the terminal table.
  if (n == 0) return 0;
  return SendRecord(MSG_NETSEG_FORBID, n, list, static_cast<size_t>(n) * sizeof(NetSegForbidInfo));
}

int send_to_kernel_local_netinfo() {
  std::vector<LocalNetInfo> nets;
  {
    // The tables are copied under their lock and sent after it is released, so a slow engine does
    // not hold up their other users.
    auto lock = LockHostTables();
    int n = std::clamp(GetLocalNetInfoCnt(), 0, kMaxLocalNets);
    const LocalNetInfo* t = GetLocalNetInfoObj();
    if (t) nets.assign(t, t + n);
  }
  for (const LocalNetInfo& net : nets)
    if (SendRecord(MSG_LOCAL_NET, 1, &net, sizeof net) != 0) return 1;
  return 0;
}

int send_to_kernel_log_param() {
  // Reads the settings held in memory, so GetLogParamFromDB must have run first, as
  // RefreshRulesLocked sees to.
  LogParam p = GetAllLogParam();
  return SendRecord(MSG_LOG_PARAM, 1, &p, sizeof p);
}

int send_to_kernel_other_monitorparam() {
  OtherMonitorParam p = GetAllOtherMonitorParam();
  return SendRecord(MSG_OTHER_MONITOR, 1, &p, sizeof p);
}

int send_to_kernel_pause_param() {
  int v = GetPauseMonitorFromDB();
  // A negative value means the database gave no answer; the pause value in memory then stays as it
  // was.
  if (v < 0) return 2;
  g_bPauseMonitor = v;
  return SendKernelValue(MSG_PAUSE, v) == 0 ? 0 : 1;
}

int send_to_kernel_debugparam(int value) { return SendKernelValue(MSG_DEBUG_SWITCH, value) == 0 ? 0 : 1; }

int send_to_kernel_all_configure() {
  int (*const senders[])() = {send_to_kernel_local_netinfo,      send_to_kernel_terminal_info,
                              send_to_kernel_log_param,          send_to_kernel_other_monitorparam,
                              send_to_kernel_netseg_forbid,      send_to_kernel_firewallrules_info,
                              send_to_kernel_filerules_info,     send_to_kernel_hash_lists};
  // A rule that did not fit is reported at the end: every other rule still
  // reaches the engine.
  int unfit = 0;
  for (auto send : senders) {
    int r = send();
    if (r == kRefreshRuleUnfit) unfit = r;
    else if (r != 0) return r;
  }
  return unfit;
}

int receive_from_kernel_monitorcase(const KernelMessage* msg) {
  if (!msg) return 0;
  // The count comes from the frame and sizes the copy below, so it is held to what the array can
  // take; a count of -3 becomes 0 and nothing is written.
  int n = std::clamp(msg->count, 0, kMaxMonitorCasesPerMsg);
  if (n == 0) return 0;
  MonitorCase cases[kMaxMonitorCasesPerMsg];
  std::memcpy(cases, msg->body, static_cast<size_t>(n) * sizeof(MonitorCase));
  WriteDataPacketLogArray(cases, n);
  return 0;
}

int receive_from_kernel_filelog(const KernelMessage* msg) {
  if (!msg) return 0;
  FileTransLog e;
  std::memcpy(&e, msg->body, sizeof e);
  // Set here whatever the frame holds.
  e.log_type = 7;
  WriteLog(&e);
  return 0;
}

int receive_from_kernel_debuglog(const KernelMessage* msg) {
  if (!msg) return 0;
  // The extra byte leaves room for a NUL when the text fills the whole field.
  char text[kMaxDebugText + 1];
  std::memcpy(text, msg->body, kMaxDebugText);
  text[kMaxDebugText] = '\0';
  WriteKernelDebugLog(text);
  return 0;
}

void DispatchKernelFrame(const unsigned char* frame, long len) {
  if (!frame || len < kFrameSize) return;
  KernelMessage m;
  std::memcpy(&m, frame + kNetlinkHeaderSize, sizeof m);
  // Counted before the type is examined, so ignored types are included; short frames are not.
  CountFrameReceived(m.type);
  switch (m.type) {
    case MSG_MONITOR_CASES: receive_from_kernel_monitorcase(&m); break;
    case MSG_FILE_LOG: receive_from_kernel_filelog(&m); break;
    case MSG_DEBUG_TEXT: receive_from_kernel_debuglog(&m); break;
    case MSG_ENGINE_STATE: {
      std::lock_guard<std::mutex> lock(state_lock);
      std::memcpy(&engine_state, m.body, sizeof engine_state);
      state_known = true;
      // Wakes every waiter; each one checks for its own probe number.
      state_arrived.notify_all();
      break;
    }
    default: break;
  }
}

namespace {

// The engine keeps each event until told it is stored (written, or spooled),
// and sends the unconfirmed again; one seen already is confirmed, not stored
// again. Several times the engine's default of held frames.
constexpr size_t kRecentEvents = 65536;

// Reads the header unchecked, so the caller must pass a whole frame. Sequence number 0 marks a
// frame that is dispatched without confirmation.
void StoreAndConfirm(const unsigned char* frame, long len, RecentNumbers& recent) {
  nlmsghdr hdr;
  std::memcpy(&hdr, frame, sizeof hdr);
  if (hdr.nlmsg_seq == 0) {
    DispatchKernelFrame(frame, len);
    return;
  }
  if (recent.Insert(hdr.nlmsg_flags, hdr.nlmsg_seq)) DispatchKernelFrame(frame, len);
  // Repeats are confirmed too, since the earlier confirmation may have been lost. It follows the
  // dispatch, so an event is not confirmed before it was handled.
  SendKernelValue(MSG_EVENTS_STORED, static_cast<int32_t>(hdr.nlmsg_seq));
}

}  // namespace

int receive_from_kernel_loop() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(sock_lock);
    fd = g_nSockfd.load();
    // Only one receive loop may run at a time, because it owns the closing of the descriptor.
    if (fd < 0 || receiver_running) return 0;
    receiver_running = true;
  }
  std::vector<unsigned char> buf(kFrameSize);
  RecentNumbers recent(kRecentEvents);
  for (;;) {
    sockaddr_un from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) {
      std::lock_guard<std::mutex> lock(sock_lock);
      // The old descriptor is still open here, so a reopened channel cannot have been given the
      // same number and the comparison is reliable.
      if (g_nSockfd.load() != fd) {
        receiver_running = false;
        ::close(fd);
        return 0;
      }
      // The channel is still the same one: an interrupted call or an empty datagram does not end
      // the loop.
      continue;
    }
    // Only the engine speaks on this socket; anything else could forge log rows.
    if (!FromEngine(from, flen)) continue;
    // Shorter frames bypass StoreAndConfirm, which needs a full header, and DispatchKernelFrame
    // drops them.
    if (n >= kFrameSize)
      StoreAndConfirm(buf.data(), n, recent);
    else
      DispatchKernelFrame(buf.data(), n);
  }
}

int open_sock_to_kernel() {
  if (create_sock_to_kernel() != 0) {
    WriteUserDebugLog(DebugText("Open kernel channel %s fail! errno=%d", GetDaemonSocketPath().c_str(), errno).c_str());
    return -1;
  }
  // A failed refresh is only logged. The receive loop starts anyway, so CheckEngineOnce can get
  // answers and push the configuration later.
  int r = RefreshRules();
  if (r == 2)
    WriteUserDebugLog(DebugText("Refresh kernel rules fail!db id=%u,error code=%u", GetMysqlID(), GetMysqlErrno()).c_str());
  else if (r != 0)
    WriteUserDebugLog(DebugText("Refresh kernel rules fail! error code=%u", static_cast<unsigned>(r)).c_str());
  return receive_from_kernel_loop();
}

int PauseKernelMonitor() { return SendKernelValue(MSG_PAUSE, 1); }
int ResetKernelRules() { return SendKernelValue(MSG_RESET, 1); }

namespace {

// The body of RefreshRules, with refresh_lock held by the caller.
int RefreshRulesLocked() {
  if (CheckAndReconnectDb("refresh", DB_WHO_USER) != 1) return 2;
  // The brackets tell the engine that it got this refresh whole: one started
  // before the engine (re)started lacks the begin and never counts.
  const uint32_t number = NextRefreshNumber();
  if (SendKernelValue(MSG_CONFIG_BEGIN, static_cast<int32_t>(number)) != 0) return 1;
  // The engine is paused while its rules are emptied and refilled; send_to_kernel_pause_param
  // restores the stored value near the end. A failure in between returns without the done message.
  if (PauseKernelMonitor() != 0) return 1;
  if (ResetKernelRules() != 0) return 1;
  ResetAllSystemParam();

  SystemDebugParam dbg = GetDebugInfo();
  GetDebugParamFromDB(&dbg);
  SetDebugInfo(dbg);

  GetLocalNetCfg();

  NtpSettings ntp;
  // Defaults go in first, so a failed read leaves them in force rather than the previous settings.
  SetNtpSettings(ntp);
  if (GetNTPDateFromDB(&ntp.enabled, ntp.server, &ntp.interval) == 0) SetNtpSettings(ntp);

  // These must be loaded before the senders run, which take the log and monitor parameters from
  // memory.
  if (GetLogParamFromDB() != 0 || GetAllTimeSegmentFromDB() != 0 || GetOtherMonitorParamFromDB() != 0) return 2;
  // Noted before the rules are resolved: a day that turns meanwhile asks for another refresh.
  bool day_dependent = false;
  for (const TimeSegInfo& seg : GetAllTimeSegment()) day_dependent = day_dependent || SegmentChangesWithDay(seg);
  NoteRulesResolved(TodayNumber(), day_dependent);

  if (send_to_kernel_debugparam(dbg.if_debug ? static_cast<int>(dbg.if_savekernelspace) : 0) != 0) return 1;
  int r = send_to_kernel_all_configure();
  // A rule that did not fit does not stop the refresh: the pause value and the done message still
  // follow, and the code is returned at the end.
  if (r != 0 && r != kRefreshRuleUnfit) return r;
  int pause = send_to_kernel_pause_param();
  if (pause != 0) return pause;
  if (SendKernelValue(MSG_CONFIG_DONE, static_cast<int32_t>(number)) != 0) return 1;
  return r;
}

}  // namespace

int RefreshRules() {
  std::lock_guard<std::mutex> whole(refresh_lock);
  return RefreshRulesLocked();
}

// Needs the receive loop running on another thread; without it no answer is noted and the wait
// runs out.
bool ProbeEngine(EngineState* state, int timeout_ms) {
  const uint32_t probe = ++probe_number;
  if (SendKernelValue(MSG_ENGINE_PROBE, static_cast<int32_t>(probe)) != 0) return false;
  std::unique_lock<std::mutex> lock(state_lock);
  // The condition is tested before sleeping, so an answer that arrived between the send and this
  // wait is not missed.
  bool got = state_arrived.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [&] { return state_known && engine_state.probe == probe; });
  if (got && state) *state = engine_state;
  return got;
}

bool EngineAnswering() { return engine_answering.load(); }

int CheckEngineOnce(int timeout_ms) {
  EngineState st{};
  bool answered = ProbeEngine(&st, timeout_ms);
  engine_answering = answered;
  EngineWatch& w = engine_watch;
  if (!answered) {
    if (w.answering) WriteUserDebugLog("engine not answering!");
    w.answering = false;
    return 0;
  }
  if (!w.answering) WriteUserDebugLog("engine answering again!");
  w.answering = true;
  // Either half of the id differing counts as a restart.
  bool restarted = w.seen && (st.start_id[0] != w.start_id[0] || st.start_id[1] != w.start_id[1]);
  if (restarted)
    WriteUserDebugLog(DebugText("engine restarted, id=%08x%08x", st.start_id[0], st.start_id[1]).c_str());
  w.seen = true;
  w.start_id[0] = st.start_id[0];
  w.start_id[1] = st.start_id[1];
  if (st.configured) return 0;
  // A refresh under way (the start-up one, a command) may be filling it right
  // now: once that has ended, ask again before pushing.
  std::lock_guard<std::mutex> whole(refresh_lock);
  // If this second probe gets no answer, st keeps the first one's result and the push goes ahead.
  if (ProbeEngine(&st, timeout_ms) && st.configured) return 0;
  WriteUserDebugLog(DebugText("engine id=%08x%08x holds no configuration, pushing it", st.start_id[0],
                              st.start_id[1]).c_str());
  // refresh_lock is already held here and is not recursive, so calling RefreshRules would
  // deadlock.
  int r = RefreshRulesLocked();
  if (r == 0) WriteUserDebugLog("push configuration to engine suc!");
  else if (r == 2)
    WriteUserDebugLog(DebugText("push configuration to engine fail! db id=%u,error code=%u", GetMysqlID(),
                                GetMysqlErrno()).c_str());
  else WriteUserDebugLog(DebugText("push configuration to engine fail! error code=%u", static_cast<unsigned>(r)).c_str());
  return r;
}

int GetFileRulesCopy(FileRulesInfo* out) {
  std::lock_guard<std::mutex> lock(g_FileRulesLock);
  // The whole array is copied whatever the count, so out must have room for kMaxFileRules entries;
  // null asks for the count alone.
  if (out) std::copy(g_FileRulesInfos, g_FileRulesInfos + kMaxFileRules, out);
  return g_nFileRulesCnt;
}
