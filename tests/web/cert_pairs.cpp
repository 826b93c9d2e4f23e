/*
 * Makes throwaway key and certificate pairs in memory with OpenSSL, and asks a running server
 * which certificate it shows. Keys and certificates live as raw OpenSSL objects only inside these
 * functions, and callers get plain PEM strings.
 */
#include "cert_pairs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <memory>

namespace wtest {
namespace {

// The caller owns the returned key and frees it. "rsa2048" has no branch of its own: it, like any
// unknown kind, reaches the last line.
EVP_PKEY* NewKey(const std::string& kind) {
  if (kind == "ec256") return EVP_EC_gen("P-256");
  if (kind == "ec384") return EVP_EC_gen("P-384");
  if (kind == "rsa1024") return EVP_RSA_gen(1024);
  return EVP_RSA_gen(2048);
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

PemPair MakePair(const std::string& key_kind, long from_s, long to_s, const std::string& cn) {
  EVP_PKEY* key = NewKey(key_kind);
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert), to_s);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equal to subject, signed with its own key, makes it self-signed. Signing comes last
  // because the signature covers the fields set above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  PemPair p{std::string(data, static_cast<size_t>(n)), KeyPem(key)};
  BIO_free(b);
  X509_free(cert);
  EVP_PKEY_free(key);
  return p;
}

PemPair Mismatched(const PemPair& p, const std::string& key_kind) {
  EVP_PKEY* other = NewKey(key_kind);
  PemPair out{p.cert, KeyPem(other)};
  EVP_PKEY_free(other);
  return out;
}

std::string PresentedSubject(int port) {
  // Empty standard input makes s_client finish after the handshake instead of waiting for typing.
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 512> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

}  // namespace wtest
