#include "smb_head.h"

#include <fcntl.h>
#include <libsmbclient.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file_hash.h"

namespace {

struct Credentials {
  std::string user, passwd;
};

void CopyOut(char* out, int size, const std::string& v) {
  if (!out || size <= 0) return;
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

std::string Piece(const char* s) {
  std::string p = s ? s : "";
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

int ReadSmbFileHead(const char* host, const char* share, const char* dir, const char* file,
                    const char* user, const char* passwd, unsigned char* buf, int size,
                    int timeout_ms, unsigned char* digest) {
  if (!host || !*host || !buf || size <= 0) return -1;
  std::string s = Piece(share), d = Piece(dir), f = Piece(file);
  if (s.empty() || f.empty()) return -1;
  std::string url = "smb://" + std::string(host) + "/" + s + "/";
  if (!d.empty()) url += d + "/";
  url += f;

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
    ctx.reset();
    errno = err;
    return -1;
  }
  auto read = smbc_getFunctionRead(ctx.get());
  int got = 0;
  ssize_t n = 0;
  while (got < size) {
    n = read(ctx.get(), fh, buf + got, static_cast<size_t>(size - got));
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  if (digest != nullptr) {
    FileHash hash{};
    FileHashAdd(hash, 0, buf, static_cast<uint32_t>(got));
    std::vector<unsigned char> rest(1 << 16);
    uint64_t at = static_cast<uint64_t>(got);
    while (n > 0) {
      n = read(ctx.get(), fh, rest.data(), rest.size());
      if (n <= 0) break;
      FileHashAdd(hash, at, rest.data(), static_cast<uint32_t>(n));
      at += static_cast<uint64_t>(n);
    }
    if (n < 0) got = -1;  // a read error: not the whole file
    else FileHashDigest(hash, digest);
  }
  smbc_getFunctionClose(ctx.get())(ctx.get(), fh);
  return got;
}
