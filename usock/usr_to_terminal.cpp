#include "usr_to_terminal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon_counters.h"
#include "debuglog.h"
#include "file_verify.h"
#include "frame_stream.h"
#include "listen_port.h"
#include "main_u.h"
#include "share_reads.h"
#include "system.h"
#include "terminal_reply.h"
#include "verify_workers.h"

namespace {

std::atomic<int> listen_socket{-1};
std::atomic<int> listen_port{0};

void Debug(const std::string& text) { WriteUserDebugLog(text.c_str()); }

using Handler = int (*)(const TerminalFrame*, int);
struct CommandRow {
  uint32_t type;
  Handler handler;
  bool any_host;  // heartbeats and verifications come from the transfer clients
};
constexpr CommandRow kCommands[] = {
    {CMD_TERMINAL_CON, Process_TerminalCon, true},
    {CMD_PAUSE, Process_Pause, false},
    {CMD_RESET_RULES, Process_ResetRules, false},
    {CMD_REFRESH_RULES, Process_RefreshRules, false},
    {CMD_SET_TIME, Process_ModifySysTime, false},
    {CMD_MODIFY_NET, Process_ModifyNet, false},
    {CMD_RESET_FACTORY, Process_ResetFactory, false},
    {CMD_IMPORT_CFG, Process_ImpCfg, false},
    {CMD_NTP_TIME, Process_NTPTime, false},
    {CMD_FILE_TRANS, Process_FileTrans, true},
    {CMD_ROUTE_ADD, Process_RouteAdd, false},
    {CMD_ROUTE_DEL, Process_RouteDel, false},
    {CMD_ROUTE_LIST, Process_RouteRequest, false},
    {CMD_REPAIR_DB, Process_RepairDBRequest, false},
};

using Clock = std::chrono::steady_clock;

// Entries that peers on other hosts may not take, so that the gateway host's
// own front end always finds room.
constexpr int kOwnHostReserve = 64;
constexpr int kVerifyThreads = 16;
// Connections taken in one pass before the connected peers are served again.
constexpr int kAcceptsPerPass = 16;
// Room for a burst of connections while the loop serves: a dropped SYN costs
// the peer a second or more before its retry. The kernel caps it at somaxconn.
constexpr int kListenBacklog = 1024;

struct Connection {
  int fd = -1;
  uint32_t addr = 0;
  bool own_host = false;  // from one of this host's own addresses
  bool busy = false;      // a verification is running for it: not read until answered
  Clock::time_point last_request;  // of the last whole frame (or the accept)
  zel::FrameStream frames{kTerminalFrameSize};
};

// The loop over the listening socket and the client table. Verifications that
// read a share go to the workers; a connection is not read while its request
// runs there, so its replies keep their order.
class CommandServer {
 public:
  explicit CommandServer(int listen_fd)
      : listen_fd_(listen_fd),
        idle_limit_(std::chrono::seconds(std::max(0L, GetHostConf().Num("network", "command_idle_timeout_s")))),
        per_address_(static_cast<int>(std::max(0L, GetHostConf().Num("network", "command_per_address")))),
        table_(kMaxTerminalClients),
        workers_(std::make_unique<VerifyWorkers>(kVerifyThreads, GetShareReadsPerPeer())),
        buf_(std::make_unique<char[]>(kTerminalRecvSize)) {
    // Several accepts a pass: the last one must find the backlog empty without waiting.
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  }

  ~CommandServer() {
    // The workers finish first: they may still answer on a table entry.
    workers_.reset();
    for (int i = 0; i <= highest_; ++i)
      if (table_[i].fd >= 0) ::close(table_[i].fd);
  }

  int Run(const std::atomic<bool>* stop, std::string* why) {
    for (;;) {
      if (stop && stop->load()) return 0;
      BuildPollSet();
      int n = ::poll(fds_.data(), fds_.size(), 1000);
      accept_failed_ = false;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (why) *why = DebugText("Socket Select failed! errno=%d", errno);
        return -1;
      }
      Finished();  // every pass: a lost wake-up costs at most the one-second wait
      if (fds_[0].revents & POLLIN) AcceptSome();
      ServeReadable();
      CloseIdle();
    }
  }

 private:
  void BuildPollSet() {
    fds_.clear();
    index_.clear();
    // After a failed accept, wait for the peers alone once rather than spin on the backlog.
    fds_.push_back({listen_fd_, static_cast<short>(accept_failed_ ? 0 : POLLIN), 0});
    fds_.push_back({workers_->wake_fd(), POLLIN, 0});
    for (int i = 0; i <= highest_; ++i) {
      if (table_[i].fd < 0 || table_[i].busy) continue;
      fds_.push_back({table_[i].fd, POLLIN, 0});
      index_.push_back(i);
    }
  }

  void AcceptSome() {
    for (int k = 0; k < kAcceptsPerPass; ++k) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      int cfd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (cfd < 0) {
        // No descriptors left leaves the listening socket readable: serve the
        // connected peers instead, or none would ever be served again.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) accept_failed_ = true;
        return;
      }
      Admit(cfd, peer.sin_addr.s_addr);
    }
  }

  void Admit(int cfd, uint32_t addr) {
    bool own = OwnHost(addr);
    if (!own && per_address_ > 0 && Held(addr) >= per_address_) {
      ::close(cfd);
      // One line a second at most, however many addresses take turns.
      auto now = Clock::now();
      if (now - last_refusal_logged_ >= std::chrono::seconds(1)) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr, text, sizeof text);
        Debug(DebugText("Socket refused, too many connections from %s", text));
        last_refusal_logged_ = now;
      }
      return;
    }
    int slot = FreeSlot();
    if (slot < 0 || (!own && others_ >= kMaxTerminalClients - kOwnHostReserve)) slot = MakeRoom(addr, own);
    if (slot < 0) {
      // Turn the newcomer away and keep serving: ending here would let any
      // peer that opens enough connections stop the gateway.
      ::close(cfd);
      if (!table_full_) Debug(DebugText("Socket Select too many connections! errno=%d", errno));
      table_full_ = true;
      return;
    }
    table_full_ = false;
    Connection& c = table_[slot];
    c.fd = cfd;
    c.addr = addr;
    c.own_host = own;
    c.busy = false;
    c.last_request = Clock::now();
    c.frames.Clear();
    if (!own) {
      ++per_addr_[addr];
      ++others_;
    }
    highest_ = std::max(highest_, slot);
  }

  int Held(uint32_t addr) const {
    auto it = per_addr_.find(addr);
    return it == per_addr_.end() ? 0 : it->second;
  }

  // A full table gives a newcomer the oldest idle connection of the address
  // holding the most, when that address holds at least two more than the
  // newcomer's (an address holding none is always let in), so no few
  // addresses can keep the table and the shares even out under a flood. The
  // gateway host's own peers may take from any other address. The freed
  // entry, or -1 when there is nothing fair to take.
  int MakeRoom(uint32_t addr, bool own) {
    int have = own ? 0 : Held(addr);
    uint32_t heaviest = 0;
    int most = 0;
    for (const auto& [a, n] : per_addr_)
      if (a != addr && n > most) {
        heaviest = a;
        most = n;
      }
    bool fair = own ? most > 0 : (most >= have + 2 || (have == 0 && most > 0));
    if (!fair) return -1;
    int victim = -1;
    for (int i = 0; i <= highest_; ++i) {
      const Connection& c = table_[i];
      if (c.fd < 0 || c.busy || c.own_host || c.addr != heaviest) continue;
      if (victim < 0 || c.last_request < table_[victim].last_request) victim = i;
    }
    if (victim < 0) return -1;
    Free(victim);
    ++evicted_;
    auto now = Clock::now();
    if (now - last_eviction_logged_ >= std::chrono::seconds(1)) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &heaviest, text, sizeof text);
      Debug(DebugText("Socket table full, closed %d idle connections for newcomers, last of %s", evicted_, text));
      evicted_ = 0;
      last_eviction_logged_ = now;
    }
    return victim;
  }

  // Whether addr is one of this host's own; asked of the system once a second
  // per address, so that a flood of connections stays cheap to turn away.
  bool OwnHost(uint32_t addr) {
    auto now = Clock::now();
    auto it = own_host_seen_.find(addr);
    if (it != own_host_seen_.end() && now - it->second.second < std::chrono::seconds(1)) return it->second.first;
    if (own_host_seen_.size() > 4096) own_host_seen_.clear();
    bool own = IfHostAddress(addr) == 1;
    own_host_seen_[addr] = {own, now};
    return own;
  }

  int FreeSlot() const {
    for (int i = 0; i < kMaxTerminalClients; ++i)
      if (table_[i].fd < 0) return i;
    return -1;
  }

  void Free(int i) {
    Connection& c = table_[i];
    ::close(c.fd);
    if (!c.own_host) {
      --others_;
      if (--per_addr_[c.addr] <= 0) per_addr_.erase(c.addr);
    }
    c.fd = -1;
    c.addr = 0;
    c.own_host = false;
    c.busy = false;
    c.frames.Clear();
    while (highest_ >= 0 && table_[highest_].fd < 0) --highest_;
  }

  void ServeReadable() {
    for (size_t k = 2; k < fds_.size(); ++k) {
      if (!(fds_[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = index_[k - 2];
      Connection& c = table_[i];
      ssize_t got = ::recv(c.fd, buf_.get(), kTerminalRecvSize, 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        Free(i);
        continue;
      }
      c.frames.Append(buf_.get(), static_cast<size_t>(got));
      ServeFrames(i);
    }
  }

  // Every whole frame the connection holds, in order, until one goes to a worker.
  void ServeFrames(int i) {
    Connection& c = table_[i];
    while (!c.busy) {
      const char* frame = c.frames.Next();
      if (!frame) return;
      c.last_request = Clock::now();
      TerminalFrame req = DecodeTerminalFrame(frame);
      // A check that reads a share runs on a worker; the rest are answered here.
      if (req.type == CMD_FILE_TRANS) {
        CountCommandRequest(req.type);
        if (!VerifyFileTransWithoutShare(&req, c.fd)) {
          c.busy = true;
          workers_->Submit({i, c.fd, c.addr, req});
        }
        continue;
      }
      ProcessOneSocketMsg(frame, kTerminalFrameSize, c.fd, c.addr);
    }
  }

  void Finished() {
    auto now = Clock::now();
    for (int i : workers_->TakeFinished()) {
      table_[i].busy = false;
      table_[i].last_request = now;
      // Frames that came in the same piece as the verification wait behind it.
      ServeFrames(i);
    }
  }

  void CloseIdle() {
    if (idle_limit_.count() == 0) return;
    auto now = Clock::now();
    for (int i = 0; i <= highest_; ++i) {
      const Connection& c = table_[i];
      if (c.fd >= 0 && !c.busy && now - c.last_request >= idle_limit_) Free(i);
    }
  }

  int listen_fd_;
  std::chrono::seconds idle_limit_;
  int per_address_;
  std::vector<Connection> table_;
  int highest_ = -1;
  int others_ = 0;  // entries held by peers on other hosts
  std::unordered_map<uint32_t, int> per_addr_;
  std::unordered_map<uint32_t, std::pair<bool, Clock::time_point>> own_host_seen_;
  std::unique_ptr<VerifyWorkers> workers_;
  std::unique_ptr<char[]> buf_;
  // poll, not select: client descriptors may lie beyond FD_SETSIZE.
  std::vector<pollfd> fds_;
  std::vector<int> index_;
  bool table_full_ = false;  // logged once per spell of refusals
  Clock::time_point last_refusal_logged_{};
  Clock::time_point last_eviction_logged_{};
  int evicted_ = 0;  // since the last line about it
  bool accept_failed_ = false;
};

}  // namespace

// Replies never block the one server thread and never raise SIGPIPE: a peer
// that went away or stopped reading only loses its own answer.
bool SendReply(int sock, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(sock, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool Reply(int sock, const char* text) { return SendReply(sock, text, std::strlen(text)); }
void ReplyOk(int sock, bool ok) { Reply(sock, ok ? "1" : "0"); }

int create_sock_to_terminal(std::string* why) {
  zel::ListenResult r =
      zel::OpenListeningPort(static_cast<int>(GetHostConf().Num("network", "command_port")), kListenBacklog, false);
  if (r.fd < 0) {
    const char* step = r.failed == zel::ListenStep::kSocket ? "Create Socket error!"
                       : r.failed == zel::ListenStep::kBind ? "Socket bind error!"
                                                             : "Socket listen error!";
    std::string text = DebugText("%s errno=%d", step, r.err);
    Debug(text);
    if (why) *why = text;
    return -1;
  }
  listen_port = r.port;
  listen_socket = r.fd;
  return 0;
}

void close_sock_to_terminal() {
  int fd = listen_socket.exchange(-1);
  if (fd >= 0) ::close(fd);
  listen_port = 0;
}

int GetTerminalListenPort() { return listen_port; }

int serve_sock_to_terminal(const std::atomic<bool>* stop, std::string* why) {
  int lfd = listen_socket;
  if (lfd < 0) {
    if (why) *why = "Socket Select failed! errno=9";
    return -1;
  }
  // A full table needs more descriptors than the usual soft limit of 1024.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max && rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return CommandServer(lfd).Run(stop, why);
}

int open_sock_to_terminal() {
  if (listen_socket < 0 && create_sock_to_terminal() != 0) ExitZEL();
  std::string why;
  serve_sock_to_terminal(nullptr, &why);
  Debug(why);
  ExitZEL();
}

int ProcessOneSocketMsg(const char* frame, int len, int sock, uint32_t peer_addr) {
  if (!frame || len < kTerminalFrameSize) return -1;
  TerminalFrame req = DecodeTerminalFrame(frame);
  CountCommandRequest(req.type);
  for (const auto& row : kCommands) {
    if (row.type != req.type) continue;
    if (!row.any_host && !IfLocalHostIP(peer_addr)) {
      Reply(sock, "0");
      return 0;
    }
    row.handler(&req, sock);
    return 0;
  }
  return 0;
}

int Process_TerminalCon(const TerminalFrame*, int sock) {
  Reply(sock, "1");
  return 0;
}
