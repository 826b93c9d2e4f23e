#include "gateway_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "activity_log.h"
#include "client_settings.h"
#include "error_text.h"
#include "notices.h"
#include "platform/smb_share.h"

namespace hadlex {
namespace {

constexpr int kPoolTimeoutMs = 5000;
// Replaces the longer pool time-outs on a heartbeat socket, so that a silent gateway is noticed
// within about a second.
constexpr int kHeartbeatTimeoutMs = 1000;
// Another thread may take a slot that this one has just repaired; after this many repairs an
// exchange gives up.
constexpr int kMaxCleanups = 4;
// An exchange in flight ends within its connect, send and receive time-outs.
constexpr auto kSlotWait = std::chrono::milliseconds(3 * kPoolTimeoutMs + 1000);
constexpr std::string_view kHeadLine = "\nheaddata=";

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return {};
  // vsnprintf returns the length the full text would have had: for 1500 the buffer holds 1023
  // characters, and those are returned.
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// The cause in the user's words, then what the system said.
std::string ErrorText(int code) { return ErrorLogText(code, ErrorPeer::kGateway); }

void SetTimeouts(int sock, int ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Leaves -1 behind, so closing the same variable again does nothing and the descriptor, which the
// system may reuse, is not closed twice.
void CloseSocket(int& sock) {
  if (sock >= 0) ::close(sock);
  sock = -1;
}

// Connects within timeoutMs; errno tells why on failure.
bool ConnectWithin(int sock, const sockaddr_in& to, int timeoutMs) {
  // The socket is non-blocking only during the connect, so that poll can bound the wait. The old
  // flags come back at the end, because the later send and receive calls block under their
  // time-outs.
  int flags = fcntl(sock, F_GETFL, 0);
  fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{sock, POLLOUT, 0};
    rc = ::poll(&p, 1, timeoutMs);
    if (rc == 0) {
      errno = ETIMEDOUT;
      rc = -1;
    } else if (rc > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      // poll also reports a refused connection as writable; only SO_ERROR tells the outcome, and
      // its code is passed on through errno.
      getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err ? -1 : 0;
      if (err) errno = err;
    }
  }
  // The fcntl below may change errno, which has to carry the reason of the connect to the caller.
  int saved = errno;
  fcntl(sock, F_SETFL, flags);
  errno = saved;
  return rc == 0;
}

bool SendAll(int sock, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error result instead of a SIGPIPE that would end the process.
    ssize_t r = ::send(sock, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A closed connection counts as a failed receive.
ssize_t ReceiveSome(int sock, char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::recv(sock, buf, n, 0);
  } while (r < 0 && errno == EINTR);
  // recv leaves errno alone when the peer closes, and callers log errno, so a fitting code is set
  // here.
  if (r == 0) errno = ECONNRESET;
  return r;
}

// The gateway reads request texts as GBK. Text that does not convert is sent
// as it is.
std::string ToGbk(const std::string& utf8) {
  bool ascii = true;
  // ASCII text has the same bytes in GBK and needs no converter.
  for (unsigned char c : utf8) ascii &= c < 0x80;
  if (ascii) return utf8;
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
  // A GBK character takes at most two bytes here and never more than twice its UTF-8 length, so
  // the output cannot run out of room.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = out.data();
  size_t outLeft = out.size();
  size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || inLeft != 0) return utf8;
  // outLeft counts the unused bytes. One three-byte character gets a buffer of 10, uses 2 and
  // leaves 8, so the text is cut to 2.
  out.resize(out.size() - outLeft);
  return out;
}

// A user or password stored as the word NULL is sent as an empty field.
std::string NoNull(const std::string& v) { return v == "NULL" ? std::string() : v; }

// The gateway's reasons for its verdicts on a whole file: its hash, its scan.
constexpr int FILE_HASH_DENIED = 9, FILE_VIRUS_FOUND = 10, FILE_SCANNER_UNAVAILABLE = 11, FILE_SCAN_TOO_LARGE = 12;

// The verdicts on a whole file: the message, or the short label.
const char* WholeFileVerdictText(int verdict, bool message) {
  switch (verdict) {
    case FILE_HASH_DENIED: return message ? "ZEL文件策略:文件哈希禁止" : "文件哈希禁止";
    case FILE_VIRUS_FOUND: return message ? "ZEL文件策略:发现病毒" : "发现病毒";
    case FILE_SCANNER_UNAVAILABLE: return message ? "ZEL文件策略:病毒扫描不可用" : "病毒扫描不可用";
    case FILE_SCAN_TOO_LARGE: return message ? "ZEL文件策略:文件超出扫描大小限制" : "文件超出扫描大小限制";
    default: return nullptr;
  }
}

// The views point into the given text, which has to outlive them. Empty text gives one empty line,
// so ParseReply can read the first line without a check.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

const char* VerdictMessage(int verdict) {
  static const char* const messages[] = {
      "ZEL文件策略:验证通过,执行传输...", "ZEL文件策略:文件类型阻止",     "ZEL文件策略:文件深度检测阻止",
      "ZEL文件策略:文本文件含有非法字符", "ZEL文件策略:命令错误",         "ZEL文件策略:文件大小阻止",
      "ZEL文件策略:关键字阻止",           "ZEL文件策略:文件命名规则限制", "ZEL文件策略:文件并发数超限",
  };
  if (verdict >= 0 && verdict <= 8) return messages[verdict];
  if (const char* scan = WholeFileVerdictText(verdict, true)) return scan;
  return "文件策略验证失败,已做容错处理";
}

const char* VerdictLabel(int verdict) {
  static const char* const labels[] = {"验证通过",   "文件类型阻止", "文件深度检测阻止",
                                       "文本文件含有非法字符", "命令错误", "文件大小阻止",
                                       "关键字阻止", "文件命名规则限制", "文件并发数超限"};
  if (verdict >= 0 && verdict <= 8) return labels[verdict];
  if (const char* scan = WholeFileVerdictText(verdict, false)) return scan;
  if (verdict == kVerdictPathTooLong) return kMsgPathTooLong;
  if (verdict == -1) return kMsgVerifyFailed;
  return "";
}

CGatewayClient::CGatewayClient(ClientSettings& settings, ActivityLog& log, NoticeSink* mainWindow)
    : settings_(settings), log_(log), mainWindow_(mainWindow), adapterSource_([] { return ListAdapters(); }) {
  slotSocket_.fill(-1);
  slotState_.fill(kSlotBroken);
  request_.type = CMD_FILE_TRANS;
}

CGatewayClient::~CGatewayClient() {
  // The heartbeat threads use this object's members, so they are joined before anything is torn
  // down.
  Shutdown();
  std::lock_guard g(lock_);
  for (auto& s : slotSocket_) CloseSocket(s);
}

void CGatewayClient::SetAdapterSource(std::function<std::vector<AdapterAddress>()> source) {
  std::lock_guard g(stateMu_);
  adapterSource_ = std::move(source);
}

void CGatewayClient::SetGatewayPort(int port) { port_ = port; }

void CGatewayClient::SetMainWindow(NoticeSink* mainWindow) {
  std::lock_guard g(stateMu_);
  mainWindow_ = mainWindow;
}

// The limit bounds the life of one heartbeat run; the rest is the pause between two good beats of
// the main one.
void CGatewayClient::SetHeartbeatTiming(std::chrono::milliseconds limit, std::chrono::milliseconds rest) {
  heartbeatLimit_ = limit;
  heartbeatRest_ = rest;
}

void CGatewayClient::LogLine(std::string_view text, int level) { log_.Write(text, level); }

// The main window is copied out so that notice handlers run without stateMu_ and may call methods
// that take it. A null window suppresses the notice for the main window too, while a notice for a
// test window also reaches the main one.
void CGatewayClient::PostNotice(int code, NoticeSink* window) {
  NoticeSink* main;
  {
    std::lock_guard g(stateMu_);
    main = mainWindow_;
  }
  if (!window) return;
  window->GatewayNotice(code);
  if (window != main && main) main->GatewayNotice(code);
}

void CGatewayClient::SelectLocalAddress(int index) {
  std::lock_guard g(stateMu_);
  if (index == -1) {
    adapters_ = adapterSource_ ? adapterSource_() : std::vector<AdapterAddress>{};
    return;
  }
  if (index < 0 || index >= static_cast<int>(adapters_.size())) return;
  localAddress_ = adapters_[index].address;
  std::memcpy(request_.sender_ip, adapters_[index].octets.data(), 4);
}

void CGatewayClient::InitLocalAddress() {
  SelectLocalAddress(-1);
  // Without a match this stays 0: the first adapter is used, while a stored address that was not
  // found remains in the settings.
  int pos = 0;
  {
    std::lock_guard g(stateMu_);
    for (size_t i = 0; i < adapters_.size(); ++i) {
      if (adapters_[i].address == settings_.localAddress) {
        pos = static_cast<int>(i);
        break;
      }
    }
    // Nothing stored and nothing to choose from: the only adapter is the one.
    if (settings_.localAddress.empty() && adapters_.size() == 1) settings_.localAddress = adapters_[0].address;
    settings_.adapterIndex = pos;
    if (pos < static_cast<int>(adapters_.size())) settings_.adapterDescription = adapters_[pos].description;
  }
  // SelectLocalAddress locks stateMu_ itself, which is why the block above had to end first.
  SelectLocalAddress(pos);
  std::lock_guard g(lock_);
  for (int i = 0; i < kPoolSize; ++i) {
    // Sockets opened before the address was chosen are dropped; an exchange that finds no free
    // slot has CleanPool reopen them.
    CloseSocket(slotSocket_[i]);
    slotState_[i] = kSlotBroken;
  }
}

bool CGatewayClient::ChooseAdapter(int index) {
  AdapterAddress chosen;
  {
    std::lock_guard g(stateMu_);
    if (index < 0 || index >= static_cast<int>(adapters_.size())) return false;
    // Copied, because the list may be refreshed as soon as the lock is released.
    chosen = adapters_[index];
  }
  LogLine(Fmt("用户选择了网卡[%s-%s]", chosen.description.c_str(), chosen.address.c_str()), kLevelLog);
  SelectLocalAddress(index);
  settings_.localAddress = chosen.address;
  settings_.adapterDescription = chosen.description;
  settings_.adapterIndex = index;
  return true;
}

int CGatewayClient::Connect(int& sock, std::string_view address) {
  NoticeSink* window;
  {
    std::lock_guard g(stateMu_);
    window = notifyWindow_;
  }
  return ConnectTo(sock, address, port_, window, kPoolTimeoutMs);
}

int CGatewayClient::ConnectTo(int& sock, std::string_view address, int port, NoticeSink* window,
                              int timeoutMs, bool quiet) {
  std::string addr = address.empty() ? settings_.GatewayAddress() : std::string(address);
  if (addr.empty()) {
    LogLine("未配置ZEL网关地址，已做容错处理", kLevelWar);
    PostNotice(kNoticeGatewayLost, window);
    // Returns 1 although sock was not set, so a caller that needs a socket has to test it as well,
    // as HeartbeatThread does.
    return 1;
  }
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int e = errno;
    LogLine(Fmt("socket失败,错误码:[%d],错误详情:[%s]", e, ErrorText(e).c_str()), kLevelWar);
    return 0;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    LogLine("bind失败", kLevelWar);
    PostNotice(kNoticeGatewayLost, window);
    ::close(s);
    return 0;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // inet_aton takes numeric addresses only, so a host name fails here without a lookup or a
  // connection attempt.
  if (inet_aton(addr.c_str(), &to.sin_addr) == 0 || !ConnectWithin(s, to, timeoutMs)) {
    if (!quiet) LogLine("与ZEL建立连接失败!", kLevelErr);
    connected_ = 0;
    PostNotice(kNoticeGatewayLost, window);
    ::close(s);
    return 0;
  }
  // These are the pool's time-outs whatever timeoutMs was; the heartbeat shortens them on its own
  // socket afterwards.
  SetTimeouts(s, kPoolTimeoutMs);
  connected_ = 1;
  sock = s;
  return 1;
}

void CGatewayClient::FillPool() {
  if (!connected_) return;
  std::lock_guard g(lock_);
  // The pool is filled once; slots lost later are reopened by CleanPool or RepairSlot.
  if (fillCount_ != 0) return;
  ++fillCount_;
  for (int i = 0; i < kPoolSize; ++i) {
    slotState_[i] = kSlotBroken;
    CloseSocket(slotSocket_[i]);
    slotState_[i] = Connect(slotSocket_[i]) ? kSlotFree : kSlotBroken;
  }
}

int CGatewayClient::AcquireSlot() {
  std::lock_guard g(lock_);
  for (int i = 0; i < kPoolSize; ++i) {
    if (slotState_[i] == kSlotFree) {
      // The slot now belongs to the caller until Exchange frees it or RepairSlot takes it over.
      slotState_[i] = kSlotTaken;
      return i;
    }
  }
  return -1;
}

// Reopens broken slots and returns how many came back. Taken slots are left alone, since another
// thread is using their sockets. lock_ stays held during the connects, so no other thread sees a
// slot half repaired.
int CGatewayClient::CleanPool() {
  std::lock_guard g(lock_);
  int count = 0;
  for (int i = 0; i < kPoolSize; ++i) {
    if (slotState_[i] != kSlotBroken) continue;
    CloseSocket(slotSocket_[i]);
    if (Connect(slotSocket_[i])) {
      slotState_[i] = kSlotFree;
      ++count;
    }
  }
  return count;
}

void CGatewayClient::RepairSlot(int slot) {
  std::lock_guard g(lock_);
  slotState_[slot] = kSlotBroken;
  CloseSocket(slotSocket_[slot]);
  if (Connect(slotSocket_[slot])) slotState_[slot] = kSlotFree;
  // StartHeartbeatRun refuses a main run while this is 0, so a failed exchange also lets the
  // heartbeat start.
  heartbeatArmed_ = 1;
  // Waiters look for a free slot again when woken, so a repair that failed does not mislead them.
  slotFreed_.notify_all();
}

// Returns true once some slot is free, without taking it; the caller still has to compete for it
// through AcquireSlot.
bool CGatewayClient::WaitForTakenSlot(std::chrono::steady_clock::time_point until) {
  std::unique_lock g(lock_);
  auto busy = [this] {
    for (int st : slotState_) {
      if (st == kSlotTaken) return true;
    }
    return false;
  };
  auto freeSlot = [this] {
    for (int st : slotState_) {
      if (st == kSlotFree) return true;
    }
    return false;
  };
  // With every slot broken there is no request whose end could free one, so waiting would be
  // pointless.
  if (!busy() && !freeSlot()) return false;
  return slotFreed_.wait_until(g, until, freeSlot);
}

namespace {

// The gateway closes connections left idle; a pooled one it has closed is
// noticed before a request would be lost on it.
bool ClosedByPeer(int sock) {
  if (sock < 0) return true;
  pollfd p{sock, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

int CGatewayClient::Exchange(const TerminalFrame& frame, int requestId, char (&reply)[256], int& slot) {
  slot = AcquireSlot();
  const auto waitUntil = std::chrono::steady_clock::now() + kSlotWait;
  for (int cleanups = 0; slot < 0;) {
    if (cleanups == kMaxCleanups) {
      LogLine("系统无法获取SOCKET池中空闲的SOKCET!", kLevelErr);
      return -1;
    }
    LogLine("当前SOCET池中无可用的SOCKET,开始清理无用SOCKET...", kLevelWar);
    if (CleanPool() > 0) {
      ++cleanups;
    } else if (!WaitForTakenSlot(waitUntil)) {
      // Slots busy with other requests come back by themselves and are
      // waited for; only a pool that cannot be repaired fails the file.
      LogLine("清理无用SOCKET失败!", kLevelErr);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    slot = AcquireSlot();
  }
  int sock;
  {
    std::lock_guard g(lock_);
    if (ClosedByPeer(slotSocket_[slot])) {
      CloseSocket(slotSocket_[slot]);
      Connect(slotSocket_[slot]);
    }
    sock = slotSocket_[slot];
  }
  const std::string wire = EncodeTerminalFrame(frame);
  if (!SendAll(sock, wire.data(), wire.size())) {
    int e = sock < 0 ? EBADF : errno;
    LogLine(Fmt("[SOCKET:%d]send数据失败!错误码[%d],错误详情:%s", sock, e, ErrorText(e).c_str()), kLevelWar);
    RepairSlot(slot);
    return -1;
  }
  std::memset(reply, 0, sizeof reply);
  if (ReceiveSome(sock, reply, sizeof reply - 1) <= 0) {
    int e = errno;
    LogLine(Fmt("[SOCKET:%d]recv数据失败!错误码[%d],错误详情:%s", sock, e, ErrorText(e).c_str()), kLevelErr);
    RepairSlot(slot);
    return -1;
  }
  int v = ParseReply(requestId, reply, slot);
  if (v == -1) {
    LogLine(Fmt("开始重新匹配,THREAD:[%d],SOCKETID:[%d]", requestId, slot), kLevelSys);
    std::string previous = LastReply();
    v = ParseReply(requestId, previous, slot);
  }
  {
    std::lock_guard g(lock_);
    lastReply_ = reply;
    slotState_[slot] = kSlotFree;
  }
  slotFreed_.notify_all();
  return v;
}

int CGatewayClient::ParseReply(int requestId, std::string_view reply, int slot) {
  auto lines = SplitLines(reply);
  if (lines[0] != "id=" + std::to_string(requestId)) {
    LogLine(Fmt("[CURTHREAD:%d,LASTHREAD:%s,SOCKETID:%d]接收的消息ID值不匹配!", requestId,
                std::string(lines[0]).c_str(), slot),
            kLevelWar);
    return -1;
  }
  if (lines.size() > 1 && lines[1] == "result=0") return 0;
  if (lines.size() > 2) {
    for (int r = 1; r <= 8; ++r) {
      if (lines[2] == "reason=" + std::to_string(r)) return r;
    }
    for (int r : {FILE_HASH_DENIED, FILE_VIRUS_FOUND, FILE_SCANNER_UNAVAILABLE, FILE_SCAN_TOO_LARGE})
      if (lines[2] == "reason=" + std::to_string(r)) return r;
  }
  return -1;
}

// Reads the first kHeadBytes of the source and returns them as hex, two digits a byte, so 0x4f
// becomes "4f". On false the caller lets the file pass without asking.
bool CGatewayClient::ReadHead(const VerifyRequest& task, std::string& hex) {
  ShareFile f;
  if (!f.Open(task.sourcePath, "rb")) {
    LogLine(Fmt("无法打开预读[%s]文件,已做容错处理", task.fileName.c_str()), kLevelWar);
    return false;
  }
  unsigned char buf[kHeadBytes] = {};
  int64_t got = 0;
  while (got < kHeadBytes) {
    // One read may return less than asked for, so reading goes on until the head is full, the file
    // ends or an error occurs.
    int64_t r = f.Read(buf + got, static_cast<size_t>(kHeadBytes - got));
    if (r <= 0) break;
    got += r;
  }
  f.Close();
  // A file shorter than the head is normal and its rest stays zero. A short read of a larger file
  // means that reading failed.
  if (got < kHeadBytes && task.fileSize >= kHeadBytes) return false;
  static const char digits[] = "0123456789abcdef";
  hex.clear();
  hex.reserve(2 * kHeadBytes);
  for (unsigned char c : buf) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return true;
}

VerifyBody CGatewayClient::BuildVerifyBody(const VerifyRequest& task, const std::string& headHex) const {
  std::string local = LocalAddress();
  std::string src = task.sourceHost == "localhost" ? local : task.sourceHost;
  std::string dst = task.destHost == "localhost" ? local : task.destHost;
  bool upload = task.direction == kDirectionUpload;

  std::string remotePath;
  std::string remoteHost = upload ? task.destHost : task.sourceHost;
  if (upload) {
    remotePath = task.destFolder;
    if (remotePath.empty() || remotePath.back() != '\\') remotePath += '\\';
    remotePath += task.fileName;
  } else {
    remotePath = task.sourcePath;
  }
  size_t cut = remoteHost.size() + 2;
  std::string pathname = cut < remotePath.size() ? remotePath.substr(cut) : std::string();
  if (pathname.empty() || pathname.front() != '\\') pathname.insert(pathname.begin(), '\\');
  pathname = ToGbk(pathname);

  int headlen = task.fileSize != 0 ? kHeadBytes : 0;
  std::string first = Fmt("id=%d\nsrcip=%s\ndstip=%s\nusername=%s\npasswd=", task.id,
                          (upload ? src : dst).c_str(), (upload ? dst : src).c_str(),
                          ToGbk(NoNull(upload ? task.destUser : task.sourceUser)).c_str());
  // The password and path may be long; they are appended, not formatted.
  first += ToGbk(NoNull(upload ? task.destPassword : task.sourcePassword));
  first += Fmt("\nprotocol=smb\nupordown=%d\npathlen=%d\npathname=", upload ? 0 : 1,
               static_cast<int>(pathname.size()));
  first += pathname;
  first += Fmt("\nfilesize=%lld\nheadlen=%d", static_cast<long long>(task.fileSize), headlen);

  VerifyBody body;
  body.text = first + std::string(kHeadLine) + headHex;
  body.len = static_cast<int>(first.size()) + headlen;
  // The gateway reads only `len` bytes of the field. A request whose fields
  // do not fit, or that would leave the gateway fewer head digits than usual,
  // is not sent at all rather than cut.
  size_t needed = first.size() + kHeadLine.size();
  if (upload && headlen) needed = first.size() + static_cast<size_t>(headlen);
  body.fits = needed <= static_cast<size_t>(kTerminalDataSize);
  if (body.len > kTerminalDataSize) body.len = kTerminalDataSize;
  return body;
}

TerminalFrame CGatewayClient::BuildFrame(const VerifyBody& body) const {
  TerminalFrame frame{};
  {
    std::lock_guard g(stateMu_);
    frame.type = request_.type;
    std::memcpy(frame.sender_ip, request_.sender_ip, 4);
  }
  frame.len = body.len;
  std::memcpy(frame.data, body.text.data(), std::min(body.text.size(), sizeof frame.data));
  return frame;
}

int CGatewayClient::VerifyFile(const VerifyRequest& task, int& taskState, int& taskVerdict,
                               VerifyOutcome* outcome) {
  VerifyOutcome unused;
  VerifyOutcome& how = outcome ? *outcome : unused;
  how = VerifyOutcome::kAsked;
  if (!connected_) {
    how = VerifyOutcome::kNoGateway;
    return 1;
  }
  std::string local = LocalAddress();
  std::string src = task.sourceHost == "localhost" ? local : task.sourceHost;
  std::string dst = task.destHost == "localhost" ? local : task.destHost;

  size_t third = 0;
  for (int dots = 0, i = 0; i < static_cast<int>(src.size()); ++i) {
    if (src[i] == '.' && ++dots == 3) {
      third = static_cast<size_t>(i);
      break;
    }
  }
  if (dst.size() >= third && src.compare(0, third, dst, 0, third) == 0) {
    how = VerifyOutcome::kNotCrossing;
    return 1;
  }

  std::string hex;
  if (task.direction == kDirectionUpload && !ReadHead(task, hex)) {
    how = VerifyOutcome::kNoHead;
    return 1;
  }

  VerifyBody body = BuildVerifyBody(task, hex);
  int v;
  if (!body.fits) {
    // Asking again cannot help: the same path never fits.
    LogLine(Fmt("[%s]验证请求超出%d字节,%s", task.fileName.c_str(), kTerminalDataSize, kMsgPathTooLong),
            kLevelErr);
    how = VerifyOutcome::kPathTooLong;
    taskVerdict = kVerdictPathTooLong;
    taskState = kStateError;
    return 0;
  } else {
    TerminalFrame frame = BuildFrame(body);
    char reply[256];
    int slot;
    v = Exchange(frame, task.id, reply, slot);
  }
  if (v == -1) taskState = kStateRetry;
  taskVerdict = v;
  if (v > 0) taskState = kStateError;
  LogLine(Fmt("[%s] %s", task.fileName.c_str(), VerdictMessage(v)), v != 0 ? kLevelErr : kLevelLog);
  return v == 0 ? 1 : 0;
}

// Returns true when the flag was set and false on time-out. The flag is tested under the mutex
// Shutdown sets it with, so a wake-up just before the wait is not lost.
bool CGatewayClient::WaitEvent(const bool& flag, std::chrono::milliseconds wait) {
  std::unique_lock g(eventMu_);
  return eventCv_.wait_for(g, wait, [&] { return flag; });
}

// Joins finished runs, or with `all` every run, waiting for those still at work. A thread must not
// call this itself, as it would wait for its own end.
void CGatewayClient::ReapHeartbeats(bool all) {
  std::lock_guard g(threadsMu_);
  for (auto it = heartbeatThreads_.begin(); it != heartbeatThreads_.end();) {
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = heartbeatThreads_.erase(it);
    } else {
      ++it;
    }
  }
}

// Keeps no hold on the window, so the caller has to keep it alive until the run has ended.
void CGatewayClient::StartHeartbeat(std::string_view address, int port, NoticeSink* window) {
  StartHeartbeatRun(address, port, window, nullptr);
}

void CGatewayClient::StartTestHeartbeat(std::string_view address, int port,
                                        std::shared_ptr<NoticeSink> window) {
  if (!window) return;
  // Taken before the move, because function arguments are evaluated in no fixed order.
  NoticeSink* w = window.get();
  StartHeartbeatRun(address, port, w, std::move(window));
}

void CGatewayClient::StartHeartbeatRun(std::string_view address, int port, NoticeSink* window,
                                       std::shared_ptr<NoticeSink> keep) {
  NoticeSink* main;
  {
    std::lock_guard g(stateMu_);
    main = mainWindow_;
  }
  // One main run at a time, and none before it is armed; a test run is bound by neither.
  if (window == main && (heartbeatRunning_ || !heartbeatArmed_)) return;
  if (address.empty()) return;
  {
    std::lock_guard g(eventMu_);
    if (heartbeatWake_) return;  // shutting down
  }
  // Removes runs that have ended, so the list does not grow with each new start.
  ReapHeartbeats(false);
  // A test run leaves these alone, so that notices of pool connects do not go to the dialog's
  // window.
  if (!keep) {
    std::lock_guard g(stateMu_);
    notifyWindow_ = window;
    heartbeatAddress_ = std::string(address);
    heartbeatPort_ = port;
  }
  // Set before the thread exists, so that another start arriving at once already sees a run.
  if (window == main) heartbeatRunning_ = true;
  // Shared by the thread and its list entry, so neither depends on the other's lifetime.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(threadsMu_);
  heartbeatThreads_.push_back({std::thread([this, window, addr = std::string(address), port, done,
                                           keep = std::move(keep)]() mutable {
                                 HeartbeatThread(window, addr, port);
                                 // The window is released before the run counts as done, so a
                                 // reaped run no longer holds it.
                                 keep.reset();
                                 *done = true;
                               }),
                               done});
}

// Each run keeps the window and address it was started for, so that a test
// from the settings dialog does not redirect the main heartbeat's notices.
void CGatewayClient::HeartbeatThread(NoticeSink* window, std::string address, int port) {
  NoticeSink* main;
  {
    std::lock_guard g(stateMu_);
    main = mainWindow_;
  }
  const bool forMain = window == main;
  if (!forMain || !heartbeatLogged_.exchange(true)) LogLine("心跳监测线程运行...", kLevelSys);
  const auto start = std::chrono::steady_clock::now();
  int sock = -1;
  const std::string beat = EncodeTerminalFrame(CMD_TERMINAL_CON, {});

  while (true) {
    // A run ends after its limit and the next tick starts a fresh one: the
    // status bar must follow the gateway, so the main heartbeat never rests.
    if (std::chrono::steady_clock::now() - start > heartbeatLimit_) break;
    if (sock < 0) {
      std::string to = forMain ? settings_.GatewayAddress() : address;
      // Each failed beat would log the same line every few seconds: only a
      // change of state is written.
      const bool quiet = forMain && beatState_ == 0;
      if (!ConnectTo(sock, to, port, window, kPoolTimeoutMs, quiet) || sock < 0) {
        if (forMain) beatState_ = 0;
        WaitEvent(connectWait_, std::chrono::milliseconds(kPoolTimeoutMs));
        break;
      }
      SetTimeouts(sock, kHeartbeatTimeoutMs);
    }
    const char* failure = nullptr;
    int e = 0;
    char answer[16];
    if (!SendAll(sock, beat.data(), beat.size())) {
      e = errno;
      failure = "[心跳检测]:send数据失败!错误码[%d],错误详情:%s";
    } else if (ReceiveSome(sock, answer, sizeof answer) <= 0) {
      e = errno;
      failure = "[心跳检测]recv数据失败!错误码[%d],错误详情:%s";
    }
    if (failure) {
      // The window may ask for the state as soon as it sees the notice.
      if (forMain) connected_ = 0;
      PostNotice(kNoticeGatewayLost, window);
      if (!forMain) break;
      if (beatState_.exchange(0) != 0) LogLine(Fmt(failure, e, ErrorText(e).c_str()), kLevelWar);
      CloseSocket(sock);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    connected_ = 1;
    PostNotice(kNoticeGatewayReachable, window);
    if (!forMain) break;
    if (beatState_.exchange(1) == 0) LogLine("[心跳检测]与ZEL的通信连接已恢复", kLevelSys);
    if (WaitEvent(heartbeatWake_, heartbeatRest_)) break;
  }
  CloseSocket(sock);
  if (forMain) heartbeatRunning_ = false;
}

// The flags stay set, so later starts are refused. A run blocked in a network call is not
// interrupted, and joining it can take until that call's time-out.
void CGatewayClient::Shutdown() {
  {
    std::lock_guard g(eventMu_);
    heartbeatWake_ = true;
    connectWait_ = true;
  }
  eventCv_.notify_all();
  ReapHeartbeats(true);
}

bool CGatewayClient::HeartbeatRunning() const { return heartbeatRunning_; }

std::string CGatewayClient::LocalAddress() const {
  std::lock_guard g(stateMu_);
  return localAddress_;
}

std::array<uint8_t, 4> CGatewayClient::RequestAddress() const {
  std::lock_guard g(stateMu_);
  return {request_.sender_ip[0], request_.sender_ip[1], request_.sender_ip[2], request_.sender_ip[3]};
}

// Returns a copy, so a caller can walk it while the list is refreshed.
std::vector<AdapterAddress> CGatewayClient::Adapters() const {
  std::lock_guard g(stateMu_);
  return adapters_;
}

// A snapshot only: a slot shown as free may be taken before the caller looks.
std::array<int, kPoolSize> CGatewayClient::SlotStates() const {
  std::lock_guard g(lock_);
  return slotState_;
}

// Takes lock_ itself, so Exchange calls it before locking to store the new reply.
std::string CGatewayClient::LastReply() const {
  std::lock_guard g(lock_);
  return lastReply_;
}

int CGatewayClient::FillCount() const {
  std::lock_guard g(lock_);
  return fillCount_;
}

}  // namespace hadlex
