// The console's certificate: the configured pair, or a self-signed one made
// at first start and kept for later starts; an administrator's own pair
// checked before it is installed, and taken by the running server at the
// next handshake.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace web {

// Every IPv4 address of the host's interfaces, loopback included.
std::vector<std::string> HostIPv4Addresses();
// The host's name ("" when it has none).
std::string HostName();

// Makes cert_path and key_path (key mode 0600) when either is missing; a
// present pair is left alone. The certificate names common_name, host_name
// and every one of addresses (subjectAltName). Empty: ready; else what went
// wrong.
std::string EnsureSelfSignedCert(const std::string& cert_path, const std::string& key_path,
                                 const std::string& common_name, const std::string& host_name,
                                 const std::vector<std::string>& addresses);

struct CertInfo {
  std::string subject, issuer, not_before, not_after;  // times as "YYYY-MM-DD HH:MM:SS UTC"
  std::vector<std::string> names;                      // subjectAltName entries, "DNS:x" / "IP:a.b.c.d"
  std::string key;                                     // "RSA 2048", "EC prime256v1"
};

// Checks a PEM certificate (a chain may follow it) and its unencrypted PEM
// key: both parse, the key is the certificate's, the certificate is valid at
// now, the key is RSA of 2048 bits or more or EC on P-256, P-384 or P-521.
// Empty when usable, else a reason key (cert_unreadable, key_unreadable,
// key_mismatch, cert_not_yet_valid, cert_expired, key_weak).
std::string CheckCertificatePair(const std::string& cert_pem, const std::string& key_pem, long now, CertInfo* info);

// The pair stored in the files, described; false when they do not parse.
bool ReadCertificateInfo(const std::string& cert_path, CertInfo* info);

// Checks the pair, then writes it over cert_path and key_path (each written
// beside and renamed over, the key 0600). Refused or failed: the files stay
// as they were. Empty: installed; else a reason key (write_failed: *detail).
std::string InstallCertificatePair(const std::string& cert_pem, const std::string& key_pem,
                                   const std::string& cert_path, const std::string& key_path, CertInfo* info,
                                   std::string* detail);

// From now on each handshake of ctx looks whether the two files changed and
// takes a changed pair that passes CheckCertificatePair; until then (and
// after a bad pair) the one loaded before goes on. Called once, before the
// server accepts.
void FollowCertificateFiles(SSL_CTX* ctx, const std::string& cert_path, const std::string& key_path);

}  // namespace web
