/*
 * Reads a file from an SMB share through libsmbclient, with a context made and freed for each
 * call. ReadSmbFile builds the URL, opens the file and hands its bytes piece by piece to a
 * callback, which can end the read. ReadSmbFileHead runs on top of it with a callback that fills
 * the buffer and, when asked, hashes the whole file on the way.
 */
#include "smb_head.h"

#include <fcntl.h>
#include <libsmbclient.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "file_hash.h"

namespace {

struct Credentials {
  std::string user, passwd;
};

void CopyOut(char* out, int size, const std::string& v) {
  if (!out || size <= 0) return;
  // One byte is kept for the terminator: with size 8, a 10-character value is cut to 7.
  size_t n = std::min(v.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, v.data(), n);
  out[n] = '\0';
}

// The password reaches the library only through this callback.
void AuthData(SMBCCTX* ctx, const char*, const char*, char*, int, char* user, int user_len,
              char* passwd, int passwd_len) {
  auto* c = static_cast<Credentials*>(smbc_getOptionUserData(ctx));
  if (!c) return;
  CopyOut(user, user_len, c->user);
  CopyOut(passwd, passwd_len, c->passwd);
}

struct ContextFree {
  void operator()(SMBCCTX* ctx) const { smbc_free_context(ctx, 1); }
};

// Strips the outer slashes, as the URL gets its own: "/media/" gives "media", null or "/" gives an
// empty text.
std::string Piece(const char* s) {
  std::string p = s ? s : "";
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

int ReadSmbFile(const char* host, const char* share, const char* dir, const char* file, const char* user,
                const char* passwd, int timeout_ms, const std::function<bool(int64_t size)>& opened,
                const std::function<bool(const unsigned char*, size_t)>& sink) {
  if (!host || !*host) return -1;
  std::string s = Piece(share), d = Piece(dir), f = Piece(file);
  if (s.empty() || f.empty()) return -1;
  std::string url = "smb://" + std::string(host) + "/" + s + "/";
  if (!d.empty()) url += d + "/";
  url += f;

  // The context holds only a pointer to creds, so creds is declared first and outlives it.
  Credentials creds{user ? user : "", passwd ? passwd : ""};
  std::unique_ptr<SMBCCTX, ContextFree> ctx(smbc_new_context());
  if (!ctx) return -1;
  smbc_setDebug(ctx.get(), 0);
  smbc_setOptionUserData(ctx.get(), &creds);
  smbc_setFunctionAuthDataWithContext(ctx.get(), AuthData);
  smbc_setOptionNoAutoAnonymousLogin(ctx.get(), 1);
  smbc_setOptionUseCCache(ctx.get(), 0);
  smbc_setTimeout(ctx.get(), timeout_ms);
  if (!smbc_init_context(ctx.get())) return -1;

  SMBCFILE* fh = smbc_getFunctionOpen(ctx.get())(ctx.get(), url.c_str(), O_RDONLY, 0);
  if (!fh) {
    // The caller tells an unreachable host from a missing file by errno.
    int err = errno;
    // Freeing the context may change errno, so it happens between the save and the restore.
    ctx.reset();
    errno = err;
    return -1;
  }
  struct stat st {};
  int64_t size = smbc_getFunctionFstat(ctx.get())(ctx.get(), fh, &st) == 0 ? st.st_size : -1;
  // A false from opened skips the reading, but the file is still closed and the result is 0.
  bool more = !opened || opened(size);
  bool failed = false;
  unsigned char buf[64 * 1024];
  while (more) {
    ssize_t n = smbc_getFunctionRead(ctx.get())(ctx.get(), fh, buf, sizeof buf);
    failed = n < 0;
    if (n <= 0) break;
    more = sink(buf, static_cast<size_t>(n));
  }
  smbc_getFunctionClose(ctx.get())(ctx.get(), fh);
  return failed ? 1 : 0;
}

int ReadSmbFileHead(const char* host, const char* share, const char* dir, const char* file,
                    const char* user, const char* passwd, unsigned char* buf, int size,
                    int timeout_ms, unsigned char* digest) {
  if (!buf || size <= 0) return -1;
  int got = 0;
  FileHash hash{};
  uint64_t at = 0;
  auto sink = [&](const unsigned char* p, size_t n) {
    size_t take = std::min(n, static_cast<size_t>(size - got));
    std::memcpy(buf + got, p, take);
    got += static_cast<int>(take);
    // Without a digest the read ends once the buffer is full: with size 100000 and full 65536-byte
    // pieces, the second adds 34464 and stops it.
    if (digest == nullptr) return got < size;
    FileHashAdd(hash, at, p, static_cast<uint32_t>(n));
    at += n;
    return true;
  };
  int r = ReadSmbFile(host, share, dir, file, user, passwd, timeout_ms, nullptr, sink);
  // Without a digest, a read that broke off part-way still returns the bytes got before that.
  if (r < 0 || (digest != nullptr && r != 0)) return -1;  // with a digest: the whole file or nothing
  if (digest != nullptr) FileHashDigest(hash, digest);
  return got;
}
