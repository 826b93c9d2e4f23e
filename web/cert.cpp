/*
 * Creates a P-256 key and a self-signed server certificate for ten years unless both files already
 * exist. The certificate is built wholly in memory, signed last, and then written out after the
 * key. OpenSSL objects and files sit in unique_ptrs, so an early return with an error text
 * releases them.
 */
#include "cert.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace web {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so ext is freed here whether or not adding worked.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The mode given to open is narrowed by the umask and ignored for an existing file, so fchmod sets
// it again. On success the FILE owns the descriptor and closes it.
std::unique_ptr<FILE, FileClose> OpenPrivate(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  ::fchmod(fd, mode);
  return std::unique_ptr<FILE, FileClose>(::fdopen(fd, "w"));
}

}  // namespace

std::string EnsureSelfSignedCert(const std::string& cert_path, const std::string& key_path,
                                 const std::string& common_name) {
  // One file without its partner is not enough: both are then made anew, since a key and
  // certificate must match.
  if (Exists(cert_path) && Exists(key_path)) return {};
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return "cannot make a key";
  std::unique_ptr<X509, CertFree> cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  FILE* ur = std::fopen("/dev/urandom", "rb");
  if (!ur || std::fread(serial, 1, sizeof serial, ur) != sizeof serial) {
    if (ur) std::fclose(ur);
    return "cannot read /dev/urandom";
  }
  std::fclose(ur);
  // With the top bit clear the serial needs no leading zero byte in DER and stays within 16 bytes:
  // 0x9f becomes 0x1f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates clients whose clocks run somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Clients match the host against these names rather than the CN, so local access by name or
  // address is listed too.
  std::string san = "DNS:" + common_name + ",DNS:localhost,IP:127.0.0.1";
  if (!AddExt(cert.get(), NID_subject_alt_name, san.c_str()) ||
      !AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth"))
    return "cannot add the certificate's extensions";
  // The signature covers all the fields above, so nothing may be set after this call.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return "cannot sign the certificate";
  auto kf = OpenPrivate(key_path, 0600);
  if (!kf || PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "cannot write " + key_path + ": " + std::strerror(errno);
  auto cf = OpenPrivate(cert_path, 0644);
  if (!cf || PEM_write_X509(cf.get(), cert.get()) != 1) return "cannot write " + cert_path + ": " + std::strerror(errno);
  return {};
}

}  // namespace web
