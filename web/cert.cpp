#include "cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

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

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ChainFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

// A pair as the server hands it out.
struct Pair {
  std::unique_ptr<X509, CertFree> cert;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<STACK_OF(X509), ChainFree> chain;
};

std::string TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string NameText(const X509_NAME* n) {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD && ASN1_STRING_length(g->d.iPAddress) == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

void Describe(X509* cert, EVP_PKEY* key, CertInfo* info) {
  if (!info) return;
  info->subject = NameText(X509_get_subject_name(cert));
  info->issuer = NameText(X509_get_issuer_name(cert));
  info->not_before = TimeText(X509_get0_notBefore(cert));
  info->not_after = TimeText(X509_get0_notAfter(cert));
  info->names = AltNames(cert);
  if (key) {
    char group[64] = "";
    size_t len = 0;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
      info->key = "RSA " + std::to_string(EVP_PKEY_get_bits(key));
    else if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1)
      info->key = std::string("EC ") + group;
    else
      info->key = EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "";
  }
}

// An encrypted key is not asked a password for: it does not parse.
int NoPassword(char*, int, int, void*) { return 0; }

std::string ParsePair(const std::string& cert_pem, const std::string& key_pem, long now, Pair* out, CertInfo* info) {
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  out->cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!out->cert) return "cert_unreadable";
  out->chain.reset(sk_X509_new_null());
  while (X509* more = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) sk_X509_push(out->chain.get(), more);
  ERR_clear_error();  // the end of the chain reads as an error
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  out->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassword, nullptr));
  if (!out->key) {
    ERR_clear_error();
    return "key_unreadable";
  }
  Describe(out->cert.get(), out->key.get(), info);
  if (X509_check_private_key(out->cert.get(), out->key.get()) != 1) {
    ERR_clear_error();
    return "key_mismatch";
  }
  time_t t = static_cast<time_t>(now);
  if (X509_cmp_time(X509_get0_notBefore(out->cert.get()), &t) > 0) return "cert_not_yet_valid";
  if (X509_cmp_time(X509_get0_notAfter(out->cert.get()), &t) <= 0) return "cert_expired";
  EVP_PKEY* k = out->key.get();
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) return EVP_PKEY_get_bits(k) >= 2048 ? "" : "key_weak";
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_EC) {
    char group[64] = "";
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return "key_weak";
    static const std::set<std::string> strong = {"prime256v1", "P-256", "secp384r1", "P-384", "secp521r1", "P-521"};
    return strong.count(group) ? "" : "key_weak";
  }
  return "key_weak";
}

bool ReadFile(const std::string& path, std::string* out) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    out->append(buf, n);
    if (out->size() > (1 << 20)) return false;
  }
  return true;
}

// path.new written whole, then renamed over path.
bool WriteReplacing(const std::string& path, const std::string& text, mode_t mode, std::string* detail) {
  std::string tmp = path + ".new";
  auto f = OpenPrivate(tmp, mode);
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size() && std::fflush(f.get()) == 0 &&
            ::fsync(::fileno(f.get())) == 0;
  f.reset();
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  *detail = path + ": " + std::strerror(errno);
  ::unlink(tmp.c_str());
  return false;
}

// What the files were when last read: a change shows in any of these.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Stamp StampOf(const std::string& path) {
  struct stat st {};
  Stamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  return s;
}

// The followed files and the pair read from them last.
struct Followed {
  std::mutex lock;
  std::string cert_path, key_path;
  Stamp cert_stamp, key_stamp;
  std::shared_ptr<const Pair> pair;  // null: the context's own
};
Followed g_followed;

std::shared_ptr<const Pair> CurrentPair() {
  std::lock_guard<std::mutex> g(g_followed.lock);
  Stamp c = StampOf(g_followed.cert_path), k = StampOf(g_followed.key_path);
  if (c == g_followed.cert_stamp && k == g_followed.key_stamp) return g_followed.pair;
  g_followed.cert_stamp = c;
  g_followed.key_stamp = k;
  std::string cert_pem, key_pem;
  auto fresh = std::make_shared<Pair>();
  // A pair caught between its two renames does not match: the next handshake looks again.
  if (ReadFile(g_followed.cert_path, &cert_pem) && ReadFile(g_followed.key_path, &key_pem) &&
      ParsePair(cert_pem, key_pem, std::time(nullptr), fresh.get(), nullptr).empty())
    g_followed.pair = fresh;
  return g_followed.pair;
}

int OnHandshake(SSL* ssl, void*) {
  std::shared_ptr<const Pair> p = CurrentPair();
  if (!p) return 1;
  // The context's pair goes: a key of another kind would otherwise stay on offer beside the new one.
  SSL_certs_clear(ssl);
  if (SSL_use_certificate(ssl, p->cert.get()) != 1 || SSL_use_PrivateKey(ssl, p->key.get()) != 1 ||
      SSL_set1_chain(ssl, p->chain.get()) != 1)
    return 0;
  return 1;
}

}  // namespace

std::vector<std::string> HostIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::set<std::string> seen;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (seen.insert(text).second) out.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string HostName() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string CheckCertificatePair(const std::string& cert_pem, const std::string& key_pem, long now, CertInfo* info) {
  Pair p;
  return ParsePair(cert_pem, key_pem, now, &p, info);
}

bool ReadCertificateInfo(const std::string& cert_path, CertInfo* info) {
  std::string pem;
  if (!ReadFile(cert_path, &pem)) return false;
  std::unique_ptr<BIO, BioFree> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, CertFree> cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!cert) return false;
  Describe(cert.get(), X509_get0_pubkey(cert.get()), info);
  return true;
}

std::string InstallCertificatePair(const std::string& cert_pem, const std::string& key_pem,
                                   const std::string& cert_path, const std::string& key_path, CertInfo* info,
                                   std::string* detail) {
  std::string why = CheckCertificatePair(cert_pem, key_pem, std::time(nullptr), info);
  if (!why.empty()) return why;
  // The key first: a certificate never points at a key that is not there yet.
  std::string old_key;
  bool had_key = ReadFile(key_path, &old_key);
  if (!WriteReplacing(key_path, key_pem, 0600, detail)) return "write_failed";
  if (!WriteReplacing(cert_path, cert_pem, 0644, detail)) {
    std::string ignored;
    if (had_key) WriteReplacing(key_path, old_key, 0600, &ignored);
    return "write_failed";
  }
  return "";
}

void FollowCertificateFiles(SSL_CTX* ctx, const std::string& cert_path, const std::string& key_path) {
  {
    std::lock_guard<std::mutex> g(g_followed.lock);
    g_followed.cert_path = cert_path;
    g_followed.key_path = key_path;
    g_followed.cert_stamp = StampOf(cert_path);
    g_followed.key_stamp = StampOf(key_path);
    g_followed.pair.reset();
  }
  SSL_CTX_set_cert_cb(ctx, OnHandshake, nullptr);
}

std::string EnsureSelfSignedCert(const std::string& cert_path, const std::string& key_path,
                                 const std::string& common_name, const std::string& host_name,
                                 const std::vector<std::string>& addresses) {
  if (Exists(cert_path) && Exists(key_path)) return {};
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return "cannot make a key";
  std::unique_ptr<X509, CertFree> cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  FILE* ur = std::fopen("/dev/urandom", "rb");
  if (!ur || std::fread(serial, 1, sizeof serial, ur) != sizeof serial) {
    if (ur) std::fclose(ur);
    return "cannot read /dev/urandom";
  }
  std::fclose(ur);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Browsers match the address typed against these names, never the common name.
  std::string san = "DNS:" + common_name + ",DNS:localhost";
  if (!host_name.empty() && host_name != common_name && host_name != "localhost" &&
      host_name.find_first_of(",:") == std::string::npos)
    san += ",DNS:" + host_name;
  bool loopback = false;
  for (const std::string& a : addresses) {
    in_addr parsed{};
    if (inet_pton(AF_INET, a.c_str(), &parsed) != 1) continue;
    san += ",IP:" + a;
    loopback = loopback || a == "127.0.0.1";
  }
  if (!loopback) san += ",IP:127.0.0.1";
  if (!AddExt(cert.get(), NID_subject_alt_name, san.c_str()) ||
      !AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth"))
    return "cannot add the certificate's extensions";
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return "cannot sign the certificate";
  auto kf = OpenPrivate(key_path, 0600);
  if (!kf || PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "cannot write " + key_path + ": " + std::strerror(errno);
  auto cf = OpenPrivate(cert_path, 0644);
  if (!cf || PEM_write_X509(cf.get(), cert.get()) != 1) return "cannot write " + cert_path + ": " + std::strerror(errno);
  return {};
}

}  // namespace web
