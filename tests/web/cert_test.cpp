// The console's certificate: what the generated one names, and which pairs
// an administrator may install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cert.h"
#include "cert_pairs.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct TempDir {
  fs::path dir;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char t[] = "/tmp/zel-cert-XXXXXX";
    dir = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(dir); }
};

TEST(Certificate, TheGeneratedOneNamesTheHostAndEveryAddress) {
  TempDir d;
  std::vector<std::string> addresses = web::HostIPv4Addresses();
  ASSERT_FALSE(addresses.empty());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  std::string cert = (d.dir / "c.crt").string(), key = (d.dir / "c.key").string();
  // A made-up extra address too: every one given is named, not only those found.
  addresses.push_back("192.0.2.7");
  // An empty string means success, here and in the other calls compared with "".
  ASSERT_EQ(web::EnsureSelfSignedCert(cert, key, "zel-gateway", "gw-test", addresses), "");
  web::CertInfo info;
  ASSERT_TRUE(web::ReadCertificateInfo(cert, &info));
  for (const std::string& a : addresses)
    EXPECT_NE(std::find(info.names.begin(), info.names.end(), "IP:" + a), info.names.end()) << a;
  EXPECT_NE(std::find(info.names.begin(), info.names.end(), "DNS:gw-test"), info.names.end());
  EXPECT_NE(std::find(info.names.begin(), info.names.end(), "DNS:zel-gateway"), info.names.end());
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The pair it made passes the checks of an installed one.
  EXPECT_EQ(web::CheckCertificatePair(Slurp(cert), Slurp(key), std::time(nullptr), nullptr), "");
}

TEST(Certificate, OnlyAUsablePairIsInstalled) {
  // Taken before the pairs are made. Starting their validity at -60 keeps a clock tick in between
  // from making a good certificate look not yet valid.
  long now = std::time(nullptr);
  // Offsets are seconds from now: old ran from two hours ago to one hour ago, early starts in an
  // hour, and the rest last a day. The mismatched pair keeps the same key type, so only the key
  // itself differs.
  wtest::PemPair good = wtest::MakePair("ec256", -60, 86400, "good"), p384 = wtest::MakePair("ec384", -60, 86400, "p384"),
                 rsa = wtest::MakePair("rsa2048", -60, 86400, "rsa"), weak = wtest::MakePair("rsa1024", -60, 86400, "weak"),
                 old = wtest::MakePair("ec256", -7200, -3600, "old"), early = wtest::MakePair("ec256", 3600, 7200, "early"),
                 other = wtest::Mismatched(good, "ec256");
  // why is the exact code expected back, empty for a pair that is accepted. In the last row both
  // texts are empty, and the certificate is the one reported.
  struct Case {
    const char* what;
    std::string cert, key;
    const char* why;
  } cases[] = {
      {"EC P-256", good.cert, good.key, ""},
      {"EC P-384", p384.cert, p384.key, ""},
      {"RSA 2048", rsa.cert, rsa.key, ""},
      {"RSA 1024", weak.cert, weak.key, "key_weak"},
      {"another key", other.cert, other.key, "key_mismatch"},
      {"expired", old.cert, old.key, "cert_expired"},
      {"not yet valid", early.cert, early.key, "cert_not_yet_valid"},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", good.key, "cert_unreadable"},
      {"a certificate for a key", good.cert, good.cert, "key_unreadable"},
      {"nothing", "", "", "cert_unreadable"},
  };
  // Every row is judged against the same now, and what names the row that failed.
  for (const Case& k : cases) EXPECT_EQ(web::CheckCertificatePair(k.cert, k.key, now, nullptr), k.why) << k.what;

  // Refused: the files stay as they were. Taken: both replaced, the key private.
  TempDir d;
  std::string cert = (d.dir / "c.crt").string(), key = (d.dir / "c.key").string();
  // Puts a working pair in place first, so the refused install below has something it could
  // damage.
  ASSERT_EQ(web::EnsureSelfSignedCert(cert, key, "zel-gateway", "", {"127.0.0.1"}), "");
  std::string before = Slurp(cert), detail;
  web::CertInfo info;
  // The expired pair has a matching, readable key, so its dates are the reason for refusal.
  EXPECT_EQ(web::InstallCertificatePair(old.cert, old.key, cert, key, &info, &detail), "cert_expired");
  EXPECT_EQ(Slurp(cert), before);
  EXPECT_EQ(web::InstallCertificatePair(good.cert, good.key, cert, key, &info, &detail), "");
  // The installed files must equal the given texts byte for byte.
  EXPECT_EQ(Slurp(cert), good.cert);
  EXPECT_EQ(Slurp(key), good.key);
  EXPECT_NE(info.subject.find("good"), std::string::npos) << info.subject;
  // prime256v1 is OpenSSL's name for the curve requested as P-256.
  EXPECT_EQ(info.key, "EC prime256v1");
  struct stat st {};
  // Checked again after the install, since replacing the key file could have changed its mode.
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
