#include "usr_to_terminal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon_counters.h"
#include "debuglog.h"
#include "main_u.h"
#include "system.h"
#include "terminal_reply.h"

namespace {

std::atomic<int> g_listen_fd{-1};
std::atomic<int> g_listen_port{0};

void Debug(const std::string& text) { WriteUserDebugLog(text.c_str()); }

using Handler = int (*)(const TerminalRequest*, int);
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

int create_sock_to_terminal() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Debug(DebugText("Create Socket error! errno=%d", errno));
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(GetHostConf().Num("network", "command_port")));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Debug(DebugText("Socket bind error! errno=%d", errno));
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 10) != 0) {
    Debug(DebugText("Socket listen error! errno=%d", errno));
    ::close(fd);
    return -1;
  }
  socklen_t alen = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
  g_listen_port = ntohs(addr.sin_port);
  g_listen_fd = fd;
  return 0;
}

void close_sock_to_terminal() {
  int fd = g_listen_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
  g_listen_port = 0;
}

int GetTerminalListenPort() { return g_listen_port; }

int serve_sock_to_terminal(const std::atomic<bool>* stop, std::string* why) {
  int lfd = g_listen_fd;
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
  struct Client {
    int fd = -1;
    uint32_t addr = 0;
  };
  std::vector<Client> clients(kMaxTerminalClients);
  int maxi = -1;
  auto free_entry = [&](int i) {
    ::close(clients[i].fd);
    clients[i].fd = -1;
    while (maxi >= 0 && clients[maxi].fd < 0) --maxi;
  };
  auto close_all = [&] {
    for (int i = 0; i <= maxi; ++i)
      if (clients[i].fd >= 0) ::close(clients[i].fd);
  };
  // poll, not select: client descriptors may lie beyond FD_SETSIZE.
  std::vector<pollfd> fds;
  std::vector<int> index;
  auto buf = std::make_unique<char[]>(kTerminalRecvSize);
  bool table_full = false;  // logged once per spell of refusals
  bool accept_failed = false;
  for (;;) {
    if (stop && stop->load()) {
      close_all();
      return 0;
    }
    fds.clear();
    index.clear();
    // After a failed accept, wait for the peers alone once rather than spin on the backlog.
    fds.push_back({lfd, static_cast<short>(accept_failed ? 0 : POLLIN), 0});
    for (int i = 0; i <= maxi; ++i) {
      if (clients[i].fd < 0) continue;
      fds.push_back({clients[i].fd, POLLIN, 0});
      index.push_back(i);
    }
    int n = ::poll(fds.data(), fds.size(), 1000);
    accept_failed = false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (why) *why = DebugText("Socket Select failed! errno=%d", errno);
      close_all();
      return -1;
    }
    if (n == 0) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // A failed accept (no descriptors left) leaves the listening socket readable:
    // serve the connected peers in this pass instead, or none would ever be served again.
    int cfd = (fds[0].revents & POLLIN)
                  ? ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC)
                  : -1;
    if ((fds[0].revents & POLLIN) && cfd < 0) accept_failed = true;
    if (cfd >= 0) {
      int slot = -1;
      for (int i = 0; i < kMaxTerminalClients && slot < 0; ++i)
        if (clients[i].fd < 0) slot = i;
      if (slot < 0) {
        // Turn the newcomer away and keep serving: ending here would let any
        // peer that opens enough connections stop the gateway.
        ::close(cfd);
        if (!table_full) Debug(DebugText("Socket Select too many connections! errno=%d", errno));
        table_full = true;
        continue;
      }
      table_full = false;
      clients[slot] = {cfd, peer.sin_addr.s_addr};
      maxi = std::max(maxi, slot);
      continue;
    }
    for (size_t k = 1; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = index[k - 1];
      std::memset(buf.get(), 0, kTerminalRecvSize);
      ssize_t got = ::recv(clients[i].fd, buf.get(), kTerminalRecvSize, 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        free_entry(i);
        continue;
      }
      ProcessOneSocketMsg(buf.get(), static_cast<int>(got), clients[i].fd, clients[i].addr);
    }
  }
}

int open_sock_to_terminal() {
  if (create_sock_to_terminal() != 0) ExitZEL();
  std::string why;
  serve_sock_to_terminal(nullptr, &why);
  Debug(why);
  ExitZEL();
}

int ProcessOneSocketMsg(const char* frame, int len, int sock, uint32_t peer_addr) {
  if (!frame || len < kTerminalFrameSize) return -1;
  TerminalRequest req;
  std::memcpy(&req, frame, sizeof req);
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

int Process_TerminalCon(const TerminalRequest*, int sock) {
  Reply(sock, "1");
  return 0;
}
