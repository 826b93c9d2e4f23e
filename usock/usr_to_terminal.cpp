#include "usr_to_terminal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/db_access.h"
#include "db/db_log.h"
#include "db/db_rules.h"
#include "db/db_schema.h"
#include "debuglog.h"
#include "fileformat_check.h"
#include "main_u.h"
#include "rules_check_uk.h"
#include "smb_head.h"
#include "system.h"
#include "system_uk.h"
#include "usr_to_kernel.h"
#include "zel_codes.h"
#include "zel_proc.h"

namespace {

std::atomic<int> g_listen_fd{-1};
std::atomic<int> g_listen_port{0};

void Debug(const std::string& text) { WriteUserDebugLog(text.c_str()); }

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

int32_t FirstInt(const TerminalRequest* req) {
  int32_t v;
  std::memcpy(&v, req->data, sizeof v);
  return v;
}

// The first len data bytes (at most max) as text, ending at the first NUL.
std::string DataText(const TerminalRequest* req, int max) {
  int n = std::clamp(static_cast<int>(req->len), 0, std::min(max, kTerminalDataSize));
  return std::string(req->data, strnlen(req->data, static_cast<size_t>(n)));
}

// ntpdate takes the server as a word of its own; refuse anything that could read as an option.
bool IsServerName(const std::string& s) {
  if (s.empty() || s[0] == '-') return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return false;
  return true;
}

void LogRefreshFailure(const char* prefix_db, const char* prefix_other, int res) {
  if (res == 2) Debug(DebugText("%s db id=%u,error code=%u", prefix_db, GetMysqlID(), GetMysqlErrno()));
  else Debug(DebugText("%s error code=%u", prefix_other, static_cast<unsigned>(res)));
}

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

// The route fields of a "dst|mask|gw|dev" text; false when fewer than four.
bool RouteFromText(const TerminalRequest* req, RouteInfo* r) {
  std::string text = DataText(req, kTerminalDataSize);
  TokenSlot fields[4];
  std::memset(fields, 0, sizeof fields);
  if (ConvertCharArraytoCharArray(text.c_str(), '|', fields, 4, 0) < 4) return false;
  *r = RouteInfo{};
  std::memcpy(r->dst, fields[0], kRouteFieldSize - 1);
  std::memcpy(r->netmask, fields[1], kRouteFieldSize - 1);
  std::memcpy(r->gateway, fields[2], kRouteFieldSize - 1);
  std::memcpy(r->device, fields[3], kRouteFieldSize - 1);
  return true;
}

// Copies at most size - 1 bytes of value, terminated.
void CopyText(char* dst, size_t size, std::string_view value) {
  size_t n = std::min(value.size(), size - 1);
  std::memcpy(dst, value.data(), n);
  dst[n] = '\0';
}

// Leading decimal digits (an optional sign first); none gives 0. Saturates.
int64_t LeadingNumber(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  int64_t n = 0;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
    int d = v[i] - '0';
    if (n > (INT64_MAX - d) / 10) {
      n = INT64_MAX;
      break;
    }
    n = n * 10 + d;
  }
  return neg ? -n : n;
}

int32_t LeadingInt(std::string_view v) {
  return static_cast<int32_t>(std::clamp<int64_t>(LeadingNumber(v), INT32_MIN, INT32_MAX));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pair gives the value of its leading hex digits, or 0.
unsigned char HexPair(std::string_view pair) {
  unsigned v = 0;
  for (char c : pair) {
    int d = HexDigit(c);
    if (d < 0) break;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return static_cast<unsigned char>(v);
}

// Percent-encodes one path piece of an smb:// address.
std::string UrlPiece(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool SameSegment(const FileTransRequest& req, unsigned char* src, unsigned char* dst) {
  std::memset(src, 0, 4);
  std::memset(dst, 0, 4);
  IPConvert1(req.srcip, src);
  IPConvert1(req.dstip, dst);
  return IfIPSameNetSeg(src, dst) == 1;
}

// The extension after the last '.', lower case, at most 10 characters.
std::string Extension(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (!dot) return {};
  std::string ext(dot + 1, strnlen(dot + 1, 10));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Download check: the first bytes of the remote file. -1 when it cannot be read.
int ReadRemoteHead(const FileTransRequest& req, unsigned char* buf, int size) {
  char share[kRemotePathSize], dir[kRemotePathSize], file[kRemotePathSize];
  int len = std::clamp(static_cast<int>(req.pathlen), 0, static_cast<int>(strnlen(req.pathname, 255)));
  if (SplitRemoteFilePath(req.pathname, len, share, dir, file) != 0) return -1;
  if (share[0] == '\0' || file[0] == '\0') return -1;
  in_addr a;
  if (inet_pton(AF_INET, req.dstip, &a) != 1) return -1;
  return ReadSmbFileHead(req.dstip, UrlPiece(share).c_str(), UrlPiece(dir).c_str(),
                         UrlPiece(file).c_str(), req.username, req.passwd, buf, size,
                         GetSmbHeadTimeoutMs());
}

}  // namespace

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

int GetSmbHeadTimeoutMs() {
  long ms = GetHostConf().Num("network", "smb_timeout_ms");
  return static_cast<int>(std::clamp(ms, 100L, 600000L));
}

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

int Process_Pause(const TerminalRequest* req, int sock) {
  if (req->len < 4) {
    Reply(sock, "0");
    return 0;
  }
  int32_t v = FirstInt(req);
  if (SendKernelValue(MSG_PAUSE, v) != 0) {
    Reply(sock, "0");
    return 0;
  }
  g_bPauseMonitor = v;
  Reply(sock, "1");
  Debug(DebugText("Send pause(%d) command to kernel success! ", v));
  return 0;
}

int Process_ResetRules(const TerminalRequest* req, int sock) {
  if (req->len < 4) {
    Reply(sock, "0");
    return 0;
  }
  bool ok = SendKernelValue(MSG_RESET, FirstInt(req)) == 0;
  ReplyOk(sock, ok);
  Debug(ok ? "send reset command  to kernel success!" : "send reset command to kernel fail!");
  return 0;
}

int Process_RefreshRules(const TerminalRequest*, int sock) {
  int res = RefreshRules();
  ReplyOk(sock, res == 0);
  if (res == 0) Debug("refresh success!");
  else LogRefreshFailure("refresh fail!", "refresh fail!", res);
  return 0;
}

int Process_ModifySysTime(const TerminalRequest* req, int sock) {
  if (req->len < 1) {
    Reply(sock, "0");
    return 0;
  }
  ReplyOk(sock, SetSystemTime(DataText(req, 25).c_str()) == 0);
  return 0;
}

int Process_ModifyNet(const TerminalRequest* req, int sock) {
  if (req->len < static_cast<int>(sizeof(LocalNetInfo))) {
    Reply(sock, "0");
    return 0;
  }
  LocalNetInfo info;
  std::memcpy(&info, req->data, sizeof info);
  bool ok = ModifiedLocalIpInfo(&info) == 1;
  ReplyOk(sock, ok);
  Debug(ok ? "modify net configure success!" : "modify net configure fail!");
  return 0;
}

int Process_ResetFactory(const TerminalRequest*, int sock) {
  int res = ResetToFactorySet(DB_WHO_USER);
  if (res != 0) {
    Reply(sock, "0");
    if (res == 2)
      Debug(DebugText("reset to factory configure fail! db id=%u,error code=%u", GetMysqlID(),
                      GetMysqlErrno()));
    else
      Debug(DebugText("reset to factory configure fail! error code=%u", static_cast<unsigned>(res)));
    return 0;
  }
  Debug("reset factory configure success!");
  int r = RefreshRules();
  if (r == 2)
    Debug(DebugText("reset factory configure,but refresh rules fail! db error code=%u", GetMysqlErrno()));
  else if (r != 0)
    Debug(DebugText("reset factory configure,but refresh rules fail! error code=%d", r));
  Reply(sock, "1");
  return 0;
}

int Process_ImpCfg(const TerminalRequest* req, int sock) {
  if (req->len < 4) {
    Reply(sock, "0");
    return 0;
  }
  Debug("Receive Import Configure Command!");
  if (FirstInt(req) != 0) {
    zel::ProcOptions opts;
    opts.quiet = true;
    zel::RunProgram(GetHostConf().Argv("commands", "networking_restart"), opts);
    Debug("Import config,restart network!");
  }
  int res = RefreshRules();
  ReplyOk(sock, res == 0);
  if (res == 0) Debug("Import config ,refresh rules success!");
  else LogRefreshFailure("Import config ,refresh rules fail!", "Import config ,refresh rules fail! ", res);
  return 0;
}

int Process_NTPTime(const TerminalRequest* req, int sock) {
  if (req->len < 1) {
    Reply(sock, "0");
    return 0;
  }
  std::string server = DataText(req, 25);
  ReplyOk(sock, IsServerName(server) && NTPDateTimetoServer(server.c_str()) == 0);
  return 0;
}

int Process_RouteAdd(const TerminalRequest* req, int sock) {
  RouteInfo r;
  if (!RouteFromText(req, &r)) return 0;
  bool ok = AddOneRouteInfo(&r) != 0;
  ReplyOk(sock, ok);
  Debug(ok ? "add one route success!" : "add one route fail!");
  return 0;
}

int Process_RouteDel(const TerminalRequest* req, int sock) {
  RouteInfo r;
  if (!RouteFromText(req, &r)) return 0;
  bool ok = deleteOneRouteInfo(&r) != 0;
  ReplyOk(sock, ok);
  Debug(ok ? "delete one route success!" : "delete one route fail!");
  return 0;
}

int Process_RouteRequest(const TerminalRequest*, int sock) {
  std::string text;
  {
    auto lock = LockHostTables();
    const RouteInfo* routes = GetRouteInfoObj();
    int n = GetRouteInfoCnt();
    for (int i = 0; i < n; ++i) {
      const RouteInfo& r = routes[i];
      std::string one = std::string(r.dst, strnlen(r.dst, 20)) + "|" +
                        std::string(r.netmask, strnlen(r.netmask, 20)) + "|" +
                        std::string(r.gateway, strnlen(r.gateway, 20)) + "|" +
                        std::string(r.device, strnlen(r.device, 20));
      std::string next = text.empty() ? one : text + ";" + one;
      if (next.size() > 1023) break;
      text = std::move(next);
    }
  }
  Reply(sock, text.empty() ? "0" : text.c_str());
  return 0;
}

int Process_RepairDBRequest(const TerminalRequest* req, int sock) {
  std::string name = DataText(req, 99);
  if (name.empty()) return 0;
  ReplyOk(sock, repair_table(name.c_str()) == 0);
  return 0;
}

int Process_FileTrans(const TerminalRequest* req, int sock) {
  if (req->len < 1) {
    Reply(sock, "0");
    return 0;
  }
  char text[kTerminalDataSize + 1] = {};
  int len = std::min(static_cast<int>(req->len), kTerminalDataSize);
  std::memcpy(text, req->data, static_cast<size_t>(len));
  FileTransRequest ftr;
  SplitFileTransData(text, len, &ftr);

  int result = 0, reason = FILE_PASSED, ptype = FILE_PROTO_SMB;
  if (g_bPauseMonitor.load() == 0) result = CheckFileTransRules(&ftr, &reason, &ptype);
  std::string reply = DebugText("id=%d\nresult=%d\nreason=%d", ftr.id, result, reason);
  if (!SendReply(sock, reply.data(), reply.size())) return -1;
  if (result == 1) WriteOneFileTransLog(&ftr, 1, reason, ptype);
  return 0;
}

int MyConvertCharArraytoCharArray(const char* text, char sep, char (*lines)[kFileTransLineSize], int cap) {
  if (!text || !lines || cap <= 0) return 0;
  int count = 0;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && count < cap) {
      CopyText(lines[count], kFileTransLineSize, cur);
      ++count;
    }
    cur.clear();
  };
  for (const char* p = text;; ++p) {
    if (*p == '\0') {
      flush();
      break;
    }
    if (*p == sep) {
      flush();
      if (sep == '\r' && p[1] == '\n') ++p;
      continue;
    }
    if (cur.size() < kFileTransLineSize - 1) cur += *p;
  }
  return count;
}

int SplitFileTransData(const char* text, int len, FileTransRequest* req) {
  if (!req) return -1;
  std::memset(req, 0, sizeof *req);
  if (!text || len <= 0) return 0;
  std::string body(text, strnlen(text, static_cast<size_t>(std::min(len, kTerminalDataSize))));
  char lines[kFileTransMaxLines][kFileTransLineSize];
  int n = MyConvertCharArraytoCharArray(body.c_str(), '\n', lines, kFileTransMaxLines);
  for (int i = 0; i < n; ++i) {
    std::string_view line(lines[i]);
    auto value = [&](std::string_view key, std::string_view* v) {
      if (line.compare(0, key.size(), key) != 0) return false;
      size_t eq = line.find('=', key.size());
      *v = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
      return true;
    };
    std::string_view v;
    if (value("id", &v)) req->id = LeadingInt(v);
    else if (value("srcip", &v)) CopyText(req->srcip, sizeof req->srcip, v);
    else if (value("dstip", &v)) CopyText(req->dstip, sizeof req->dstip, v);
    else if (value("username", &v)) CopyText(req->username, sizeof req->username, v);
    else if (value("passwd", &v)) CopyText(req->passwd, sizeof req->passwd, v);
    else if (value("protocol", &v)) CopyText(req->protocol, sizeof req->protocol, v);
    else if (value("upordown", &v)) req->upordown = LeadingInt(v);
    else if (value("pathlen", &v)) req->pathlen = LeadingInt(v);
    else if (value("pathname", &v)) CopyText(req->pathname, sizeof req->pathname, v);
    else if (value("filesize", &v)) req->filesize = LeadingNumber(v);
    else if (value("headlen", &v)) req->headlen = LeadingInt(v);
    else if (value("headdata", &v)) {
      int cnt = 0;
      for (size_t k = 0; k < v.size() && cnt < kRemoteHeadSize; k += 2)
        req->headdata[cnt++] = HexPair(v.substr(k, 2));
      req->headdata_cnt = cnt;
    }
  }
  return 0;
}

int SplitRemoteFilePath(const char* path, int len, char* share, char* dir, char* file) {
  if (share) share[0] = '\0';
  if (dir) dir[0] = '\0';
  if (file) file[0] = '\0';
  if (!path || len <= 0 || !share || !dir || !file) return -1;
  size_t n = strnlen(path, static_cast<size_t>(std::min(len, 255)));
  char utf8[kRemotePathSize] = {};
  if (n == 0 || g2utf8(path, n, utf8, sizeof utf8) != 0) return -1;
  std::string s(utf8);
  if (s.empty()) return -1;
  std::replace(s.begin(), s.end(), '\\', '/');
  size_t first = s.find('/', 1);
  size_t last = s.rfind('/');
  if (first == std::string::npos) {
    CopyText(file, kRemotePathSize, last == std::string::npos ? s : s.substr(last + 1));
    return 0;
  }
  CopyText(share, kRemotePathSize, s.substr(0, first));
  if (last > first) CopyText(dir, kRemotePathSize, s.substr(first, last - first));
  CopyText(file, kRemotePathSize, s.substr(last + 1));
  return 0;
}

int CheckFileTransRules(FileTransRequest* req, int* reason, int* protocol_type) {
  int dummy_reason = 0, dummy_type = 0;
  if (!reason) reason = &dummy_reason;
  if (!protocol_type) protocol_type = &dummy_type;
  *reason = FILE_PASSED;
  if (!req) return 0;
  unsigned char src[4], dst[4];
  if (SameSegment(*req, src, dst)) return 0;

  struct ProtoRow {
    const char* name;
    int kind;
    int log_type;
  } rows[] = {{"ftp", RULES_FTP_FILE, FILE_PROTO_FTP},
              {"smb", RULES_SMB_FILE, FILE_PROTO_SMB},
              {"sft", RULES_SFT_FILE, FILE_PROTO_SFT}};
  const ProtoRow* proto = nullptr;
  for (const auto& r : rows)
    if (std::strncmp(req->protocol, r.name, 3) == 0) proto = &r;
  if (!proto) return 0;
  *protocol_type = proto->log_type;

  // The rules of the last refresh, copied so that a refresh meanwhile cannot tear them.
  auto rules = std::make_unique<FileRulesInfo[]>(kMaxFileRules);
  int count = GetFileRulesCopy(rules.get());
  OtherMonitorParam param = GetAllOtherMonitorParam();
  FileRulesView view{rules.get(), count, &param};

  std::string ext = Extension(req->pathname);
  if (CheckFileExtName(view, ext.c_str(), src, dst, req->upordown, proto->kind) != 0) {
    *reason = FILE_TYPE_BLOCKED;
    return 1;
  }
  if (ext.empty()) return 0;
  auto head_refused = [&](const unsigned char* data, int n) {
    return param.ftpcheckfilehead != 0 && CheckFileHead(ext.c_str(), data, n) != 0;
  };
  switch (proto->kind) {
    case RULES_SFT_FILE:
      if (head_refused(req->headdata, req->headdata_cnt)) {
        *reason = FILE_HEAD_BLOCKED;
        return 1;
      }
      WriteOneFileTransLog(req, 0, FILE_PASSED, FILE_PROTO_SFT);
      return 0;
    case RULES_SMB_FILE:
      if (req->upordown == DIR_UPLOAD) {
        if (!head_refused(req->headdata, req->headdata_cnt)) return 0;
        *reason = FILE_HEAD_BLOCKED;
        return 1;
      }
      if (param.ftpcheckfilehead == 0) return 0;
      {
        unsigned char head[kRemoteHeadSize] = {};
        int n = ReadRemoteHead(*req, head, kRemoteHeadSize);
        // An unreachable share or a missing file passes.
        if (n < 0 || !head_refused(head, n)) return 0;
      }
      *reason = FILE_HEAD_BLOCKED;
      return 1;
    default:
      return 0;
  }
}

int WriteOneFileTransLog(const FileTransRequest* req, int action, int reason, int protocol_type) {
  if (!req) return -1;
  FileTransLog e{};
  e.log_type = 7;
  CopyText(e.ftp_src_ip, sizeof e.ftp_src_ip, std::string_view(req->srcip, strnlen(req->srcip, 15)));
  CopyText(e.ftp_dst_ip, sizeof e.ftp_dst_ip, std::string_view(req->dstip, strnlen(req->dstip, 15)));
  const char* name = std::strrchr(req->pathname, '\\');
  name = name ? name + 1 : req->pathname;
  size_t nlen = strnlen(name, 255);
  std::memcpy(e.ftp_file_name, name, nlen);
  e.file_name_len = static_cast<int32_t>(nlen);
  e.file_name_code_type = 1;  // GBK as the client sent it
  e.ftp_up_or_down = req->upordown;
  e.ftp_action = action;
  e.file_protocol_type = protocol_type;
  if (action == 1) CopyText(e.log_content, sizeof e.log_content, std::to_string(reason));
  CopyText(e.log_datetime, sizeof e.log_datetime, LocalTimeText());
  return WriteLog(&e);
}
