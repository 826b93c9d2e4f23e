#include "platform/smb_share.h"

#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "error_text.h"

namespace hadlex {
namespace {

// Both fields empty means a guest login.
struct Credentials {
  std::string user, password;
};

// AuthData takes this mutex while the library lock is held. Code holding this one must therefore
// not wait for the library lock, or two threads could block each other.
std::mutex g_credMu;
// The key is the bare host as HostOfServer cuts it, compared exactly, including case.
std::map<std::string, Credentials> g_creds;  // by host

// Set on failure and not cleared on success, so it is meaningful only right after a call that
// failed.
thread_local int t_lastError = 0;

// The zero result lets callers write "return Fail(errno)" for false and "Fail(errno) - 1" for -1.
// A zero code is replaced by EIO, so a failure never reads as no error.
int Fail(int e) {
  t_lastError = e ? e : EIO;
  return 0;
}

// Cuts text that does not fit and still ends it with a null: a cap of 8 takes at most 7 bytes.
void Copy(char* out, int cap, const std::string& s) {
  if (cap <= 0) return;
  size_t n = std::min(s.size(), static_cast<size_t>(cap - 1));
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

void AuthData(SMBCCTX* ctx, const char* srv, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
              int pwlen) {
  (void)wg;
  (void)wglen;
  // The entry is copied out so that the mutex is released before the rest runs. An unknown host
  // leaves both fields empty.
  Credentials c;
  {
    std::lock_guard g(g_credMu);
    auto it = g_creds.find(srv ? srv : "");
    if (it != g_creds.end()) c = it->second;
  }
  Copy(un, unlen, c.user);
  Copy(pw, pwlen, c.password);
  // A wrong password must fail rather than become a guest login; with no
  // password a guest login is what was asked for (the library refuses a user
  // name with an empty password outright while anonymous fallback is off).
  if (ctx) smbc_setOptionNoAutoAnonymousLogin(ctx, c.password.empty() ? 0 : 1);
}

// The library keeps process-wide state (its talloc stack, configuration,
// debug set-up) and this build does not offer its thread set-up, so every
// call into it is serialised; each thread still has a context of its own.
std::recursive_mutex& LibMutex() {
  // Built on first use, so the lock exists however early the first call comes.
  static std::recursive_mutex mu;
  return mu;
}
using SmbLock = std::lock_guard<std::recursive_mutex>;

// One client context per thread, freed when the thread ends.
struct ThreadContext {
  // Null when set-up failed. The constructor runs once per thread, so the thread keeps that
  // outcome and Context() reports ENOMEM each time.
  SMBCCTX* ctx = nullptr;
  ThreadContext() {
    SmbLock g(LibMutex());
    ctx = smbc_new_context();
    if (!ctx) return;
    smbc_setDebug(ctx, 0);
    // In milliseconds, so ten seconds.
    smbc_setTimeout(ctx, 10000);
    smbc_setFunctionAuthDataWithContext(ctx, AuthData);
    // Wrong credentials must fail rather than quietly become a guest login.
    smbc_setOptionNoAutoAnonymousLogin(ctx, 1);
    smbc_setOptionUseKerberos(ctx, 0);
    smbc_setOptionFallbackAfterKerberos(ctx, 1);
    // Makes the creation time readable as an attribute.
    smbc_setOptionFullTimeNames(ctx, 1);
    if (!smbc_init_context(ctx)) {
      smbc_free_context(ctx, 1);
      ctx = nullptr;
    }
  }
  ~ThreadContext() {
    SmbLock g(LibMutex());
    if (ctx) smbc_free_context(ctx, 1);
  }
};

SMBCCTX* Context() {
  // Created at the thread's first remote call; a thread that handles only local paths does not get
  // one.
  thread_local ThreadContext t;
  if (!t.ctx) t_lastError = ENOMEM;
  return t.ctx;
}

bool Unreserved(unsigned char c) {
  // The slash passes so that path separators survive, and bytes from 0x80 up pass so that UTF-8
  // names stay as they are.
  return std::isalnum(c) || std::strchr("-._~/!$&'()*+,=", c) || c >= 0x80;
}

std::string PercentEncode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // strchr also finds the terminating null of its list, so a zero byte has to be ruled out
    // separately.
    if (c != 0 && Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // A space becomes "%20" and a percent sign "%25", which lets PercentDecode restore the text.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it is, so "100%" stays "100%".
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = HexValue(s[i + 1]), l = HexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string HostOfServer(std::string_view server) {
  while (!server.empty() && (server.front() == '\\' || server.front() == '/')) server.remove_prefix(1);
  // "\\nas\media" gives "nas". With no separator left, end is npos and substr takes the rest.
  size_t end = server.find_first_of("\\/");
  return std::string(server.substr(0, end));
}

void FillStat(const struct stat& st, FileStat& out) {
  out.size = st.st_size;
  out.modified = st.st_mtime;
  // A first value only; callers overwrite it when they learn the real creation time.
  out.created = st.st_ctime;
  out.accessed = st.st_atime;
  out.isFolder = S_ISDIR(st.st_mode);
  out.readOnly = (st.st_mode & S_IWUSR) == 0;
}

// The creation time is the birth time where the file system keeps one; the
// inode change time, which every write moves, stands in only where it does not.
void FillLocalStat(const std::string& path, const struct stat& st, FileStat& out) {
  FillStat(st, out);
  struct statx sx{};
  // A successful call is not enough: the mask tells whether the file system supplied a birth time.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) &&
      sx.stx_btime.tv_sec > 0)
    out.created = sx.stx_btime.tv_sec;
}

std::string Url(std::string_view path) { return UncToUrl(path); }

// The creation time of a remote file from its folder's listing; 0 when the
// listing does not have it. Called with the library lock held.
int64_t RemoteCreationTime(SMBCCTX* ctx, std::string_view path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return 0;
  const std::string name(path.substr(cut + 1));
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, UncToUrl(path.substr(0, cut)).c_str());
  if (!dir) return 0;
  int64_t created = 0;
  struct stat st{};
  while (const libsmb_file_info* info = smbc_getFunctionReaddirPlus2(ctx)(ctx, dir, &st)) {
    // Names are compared byte for byte, so a path spelled in another case finds nothing and yields
    // 0.
    if (info->name && name == info->name) {
      created = info->btime_ts.tv_sec;
      break;
    }
  }
  smbc_getFunctionClosedir(ctx)(ctx, dir);
  return created;
}

struct ModeFlags {
  // -1 marks an unknown mode; zero cannot, since O_RDONLY is zero on Linux.
  int flags = -1;
  bool append = false;
};

ModeFlags ParseMode(std::string_view mode) {
  ModeFlags m;
  // The plus may stand anywhere after the first letter, so "r+b" and "rb+" mean the same; other
  // letters there are ignored.
  bool plus = mode.find('+') != std::string_view::npos;
  if (mode.empty()) return m;
  switch (mode[0]) {
    case 'r': m.flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a':
      m.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT;
      // Kept apart from flags because local and remote files append in different ways; see Open
      // and Write.
      m.append = true;
      break;
    default: break;
  }
  return m;
}

}  // namespace

// A local path written with two leading slashes also counts as remote.
bool IsUncPath(std::string_view path) { return path.starts_with("\\\\") || path.starts_with("//"); }

std::string UncToUrl(std::string_view unc) {
  while (!unc.empty() && (unc.front() == '\\' || unc.front() == '/')) unc.remove_prefix(1);
  std::string path(unc);
  for (auto& c : path) {
    if (c == '\\') c = '/';
  }
  return "smb://" + PercentEncode(path);
}

std::string UrlToUnc(std::string_view url) {
  if (url.starts_with("smb://")) url.remove_prefix(6);
  std::string path = PercentDecode(url);
  for (auto& c : path) {
    if (c == '/') c = '\\';
  }
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return "\\\\" + path;
}

std::string UncHost(std::string_view unc) {
  if (!IsUncPath(unc)) return {};
  return HostOfServer(unc);
}

void CancelShareConnection(std::string_view server) {
  {
    std::lock_guard g(g_credMu);
    g_creds.erase(HostOfServer(server));
  }
  if (SMBCCTX* ctx = Context()) {
    SmbLock lock(LibMutex());
    // Asks the library to drop cached connections, which could otherwise go on under the old
    // login. This reaches the calling thread's context only.
    smbc_getFunctionPurgeCachedServers(ctx)(ctx);
  }
}

int ConnectShare(std::string_view server, std::string_view user, std::string_view password) {
  std::string host = HostOfServer(server);
  if (host.empty()) return Fail(EINVAL);
  // Must come before the new credentials are stored, because it erases the entry for this host.
  CancelShareConnection(server);
  // The literal text "NULL" is taken as an empty name or password.
  Credentials c{user == "NULL" ? std::string() : std::string(user),
                password == "NULL" ? std::string() : std::string(password)};
  {
    std::lock_guard g(g_credMu);
    g_creds[host] = c;
  }
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  if (!ctx) return 0;
  // Only the host's share list is opened, so a share name within server is not tested.
  const std::string url = "smb://" + PercentEncode(host) + "/";
  // Up to three tries with no pause between them; the last error is the one kept. The credentials
  // stay stored even when all three fail.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
    if (dir) {
      smbc_getFunctionClosedir(ctx)(ctx, dir);
      return 1;
    }
    t_lastError = errno ? errno : EIO;
  }
  return 0;
}

int LastShareError() { return t_lastError; }

std::string ShareErrorText(int error) { return std::system_category().message(error); }

std::string PlainShareErrorText(int error) { return ErrorAdvice(error); }

bool ListShares(std::string_view host, std::vector<ShareInfo>& out) {
  out.clear();
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  if (!ctx) return false;
  const std::string url = "smb://" + PercentEncode(HostOfServer(host)) + "/";
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url.c_str());
  if (!dir) return Fail(errno);
  while (smbc_dirent* e = smbc_getFunctionReaddir(ctx)(ctx, dir)) {
    // Relies on the order of the library's type constants: file, printer, communication and IPC
    // shares pass, while workgroups, servers and folder entries do not. Callers that want only
    // file shares must check the type.
    if (e->smbc_type < SMBC_FILE_SHARE || e->smbc_type > SMBC_IPC_SHARE) continue;
    out.push_back({e->name, e->smbc_type, e->comment ? e->comment : ""});
  }
  smbc_getFunctionClosedir(ctx)(ctx, dir);
  return true;
}

bool StatPath(std::string_view path, FileStat& out, bool withCreation) {
  struct stat st{};
  if (!IsUncPath(path)) {
    std::string p(path);
    // Follows symbolic links, so the result describes the target.
    if (::stat(p.c_str(), &st) != 0) return Fail(errno);
    FillLocalStat(p, st, out);
    return true;
  }
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  if (!ctx) return false;
  const std::string url = Url(path);
  if (smbc_getFunctionStat(ctx)(ctx, url.c_str(), &st) != 0) return Fail(errno);
  FillStat(st, out);
  // The library's stat and its CREATE_TIME attribute both give the change
  // time, which every write moves; the server's real creation time comes
  // only with the folder listing.
  int64_t created = withCreation ? RemoteCreationTime(ctx, path) : 0;
  // Without a listed creation time, the change time from FillStat remains.
  if (created > 0) out.created = created;
  return true;
}

bool PathExists(std::string_view path) {
  FileStat st;
  // Skips the creation time, which would cost a listing of the parent folder. False covers every
  // failure, such as denied access, so LastShareError is needed to tell those from a missing file.
  return StatPath(path, st, false);
}

bool ListDirectory(std::string_view folder, std::vector<DirEntry>& out) {
  out.clear();
  if (!IsUncPath(folder)) {
    std::error_code ec;
    // A folder that cannot be opened gives an end iterator, so the loop is skipped and ec is
    // reported after it.
    for (std::filesystem::directory_iterator it(std::string(folder), ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      DirEntry e;
      e.name = it->path().filename().string();
      struct stat st{};
      // An entry whose stat fails, such as a dangling link, is still listed, with its stat fields
      // as constructed.
      if (::stat(it->path().c_str(), &st) == 0) FillLocalStat(it->path().string(), st, e.stat);
      e.isFolder = e.stat.isFolder;
      out.push_back(std::move(e));
    }
    if (ec) return Fail(ec.value());
    return true;
  }
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  if (!ctx) return false;
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, Url(folder).c_str());
  if (!dir) return Fail(errno);
  struct stat st{};
  while (const libsmb_file_info* info = smbc_getFunctionReaddirPlus2(ctx)(ctx, dir, &st)) {
    // The local iterator leaves out these two entries by itself; here they must be skipped.
    if (!info->name || !std::strcmp(info->name, ".") || !std::strcmp(info->name, "..")) continue;
    DirEntry e;
    e.name = info->name;
    FillStat(st, e.stat);
    // The listing carries the creation time already, so no second listing per entry is needed as
    // in StatPath.
    if (info->btime_ts.tv_sec > 0) e.stat.created = info->btime_ts.tv_sec;
    e.isFolder = e.stat.isFolder;
    out.push_back(std::move(e));
  }
  smbc_getFunctionClosedir(ctx)(ctx, dir);
  return true;
}

bool MakeDirectory(std::string_view folder) {
  // Success short-circuits to true; otherwise Fail records the code and gives false.
  if (!IsUncPath(folder)) return ::mkdir(std::string(folder).c_str(), 0777) == 0 || Fail(errno);
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  // A null context gives false without Fail, as Context() has already set the error.
  return ctx && (smbc_getFunctionMkdir(ctx)(ctx, Url(folder).c_str(), 0777) == 0 || Fail(errno));
}

bool ClearReadOnly(std::string_view path) {
  if (!IsUncPath(path)) {
    struct stat st{};
    std::string p(path);
    if (::stat(p.c_str(), &st) != 0) return Fail(errno);
    // Adds the owner's write bit and keeps the other permissions.
    return ::chmod(p.c_str(), st.st_mode | S_IWUSR) == 0 || Fail(errno);
  }
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  // Giving the owner write permission clears the read-only attribute.
  return ctx && (smbc_getFunctionChmod(ctx)(ctx, Url(path).c_str(), 0666) == 0 || Fail(errno));
}

bool RemoveFile(std::string_view path) {
  // Servers refuse to delete read-only files. The result is ignored because the deletion below
  // decides, though a failure here can still change the last error.
  ClearReadOnly(path);
  if (!IsUncPath(path)) return ::unlink(std::string(path).c_str()) == 0 || Fail(errno);
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  return ctx && (smbc_getFunctionUnlink(ctx)(ctx, Url(path).c_str()) == 0 || Fail(errno));
}

bool RemoveDirectory(std::string_view folder) {
  if (!IsUncPath(folder)) return ::rmdir(std::string(folder).c_str()) == 0 || Fail(errno);
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  return ctx && (smbc_getFunctionRmdir(ctx)(ctx, Url(folder).c_str()) == 0 || Fail(errno));
}

bool RenamePath(std::string_view from, std::string_view to) {
  // The code rename itself gives across file systems; moving between local and remote needs a
  // copy.
  if (IsUncPath(from) != IsUncPath(to)) return Fail(EXDEV);
  if (!IsUncPath(from)) return ::rename(std::string(from).c_str(), std::string(to).c_str()) == 0 || Fail(errno);
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  // The library takes one context for the source and one for the target; both are the same here.
  return ctx && (smbc_getFunctionRename(ctx)(ctx, Url(from).c_str(), ctx, Url(to).c_str()) == 0 || Fail(errno));
}

// At most one of fd and file is open at a time, and that choice selects the local or remote branch
// in each method.
struct ShareFile::Impl {
  int fd = -1;              // a local file
  SMBCFILE* file = nullptr;  // a remote file, on this thread's context
  // The context that opened the file, used for every later call on it. It is freed when its thread
  // ends, so the file must be closed before then.
  SMBCCTX* ctx = nullptr;
  bool append = false;
};

ShareFile::ShareFile() : impl_(std::make_unique<Impl>()) {}
ShareFile::~ShareFile() { Close(); }
// Leaves the source without an Impl, which is why Open, IsOpen and Close test impl_ for null.
ShareFile::ShareFile(ShareFile&&) noexcept = default;
ShareFile& ShareFile::operator=(ShareFile&& other) noexcept {
  if (this != &other) {
    // Impl has no destructor that closes anything, so replacing it without this would leak the
    // open file.
    Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool ShareFile::Open(std::string_view path, std::string_view mode) {
  // The previous file is closed even if the new open then fails.
  Close();
  if (!impl_) impl_ = std::make_unique<Impl>();
  ModeFlags m = ParseMode(mode);
  if (m.flags < 0) return Fail(EINVAL);
  impl_->append = m.append;
  if (!IsUncPath(path)) {
    // Local appending is left to the kernel through O_APPEND; the remote open gets no such flag.
    int flags = m.flags | O_CLOEXEC | (m.append ? O_APPEND : 0);
    impl_->fd = ::open(std::string(path).c_str(), flags, 0666);
    return impl_->fd >= 0 || Fail(errno);
  }
  SMBCCTX* ctx = Context();
  SmbLock lock(LibMutex());
  if (!ctx) return false;
  SMBCFILE* f = smbc_getFunctionOpen(ctx)(ctx, Url(path).c_str(), m.flags, 0666);
  if (!f) return Fail(errno);
  impl_->file = f;
  impl_->ctx = ctx;
  return true;
}

bool ShareFile::IsOpen() const { return impl_ && (impl_->fd >= 0 || impl_->file); }

int64_t ShareFile::Read(void* buf, size_t n) {
  // Fail returns 0, so this is -1, which keeps the error apart from 0 at the end of the file.
  if (!IsOpen()) return Fail(EBADF) - 1;
  ssize_t r;
  if (impl_->fd >= 0) {
    // Only interrupted local reads are repeated. A short read is passed on, so callers that need n
    // bytes must loop.
    do {
      r = ::read(impl_->fd, buf, n);
    } while (r < 0 && errno == EINTR);
  } else {
    SmbLock lock(LibMutex());
    r = smbc_getFunctionRead(impl_->ctx)(impl_->ctx, impl_->file, buf, n);
  }
  if (r < 0) Fail(errno);
  return r;
}

int64_t ShareFile::Write(const void* buf, size_t n) {
  if (!IsOpen()) return Fail(EBADF) - 1;
  // Remote append mode moves to the end before each Write, whatever Seek did earlier.
  if (impl_->file && impl_->append && Seek(0, SEEK_END) < 0) return -1;
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0) {
    ssize_t r;
    if (impl_->fd >= 0) {
      r = ::write(impl_->fd, p, left);
      if (r < 0 && errno == EINTR) continue;
    } else {
      // Locked for each piece, so other threads can use the library between the pieces of a long
      // write.
      SmbLock lock(LibMutex());
      r = smbc_getFunctionWrite(impl_->ctx)(impl_->ctx, impl_->file, p, left);
    }
    // Zero counts as a failure too, since the loop would otherwise make no progress. Earlier
    // pieces may already be in the file when -1 is returned.
    if (r <= 0) {
      Fail(r < 0 ? errno : EIO);
      return -1;
    }
    p += r;
    left -= static_cast<size_t>(r);
  }
  return static_cast<int64_t>(n);
}

int64_t ShareFile::Seek(int64_t offset, int whence) {
  if (!IsOpen()) return Fail(EBADF) - 1;
  SmbLock lock(LibMutex());
  off_t r = impl_->fd >= 0 ? ::lseek(impl_->fd, offset, whence)
                           : smbc_getFunctionLseek(impl_->ctx)(impl_->ctx, impl_->file, offset, whence);
  if (r < 0) Fail(errno);
  return r;
}

int64_t ShareFile::Tell() { return Seek(0, SEEK_CUR); }

int64_t ShareFile::Size() {
  if (!IsOpen()) return Fail(EBADF) - 1;
  SmbLock lock(LibMutex());
  struct stat st{};
  // Asks for the status instead of seeking to the end, so the file position does not move.
  int r = impl_->fd >= 0 ? ::fstat(impl_->fd, &st) : smbc_getFunctionFstat(impl_->ctx)(impl_->ctx, impl_->file, &st);
  if (r != 0) return Fail(errno) - 1;
  return st.st_size;
}

bool ShareFile::Truncate(int64_t length) {
  if (!IsOpen()) return Fail(EBADF);
  SmbLock lock(LibMutex());
  int r = impl_->fd >= 0 ? ::ftruncate(impl_->fd, length)
                         : smbc_getFunctionFtruncate(impl_->ctx)(impl_->ctx, impl_->file, length);
  return r == 0 || Fail(errno);
}

bool ShareFile::Close() {
  if (!impl_) return true;
  bool ok = true;
  if (impl_->fd >= 0) {
    ok = ::close(impl_->fd) == 0 || Fail(errno);
    // Cleared even when close reports an error, so the descriptor is not closed twice; a further
    // Close returns true.
    impl_->fd = -1;
  }
  if (impl_->file) {
    SmbLock lock(LibMutex());
    ok = smbc_getFunctionClose(impl_->ctx)(impl_->ctx, impl_->file) == 0 || Fail(errno);
    impl_->file = nullptr;
  }
  return ok;
}

}  // namespace hadlex
