/*
 * Hashes and checks management passwords with libsodium and makes random hex strings.
 * VerifyPassword picks its method by the prefix of the stored value. The functions that need the
 * library initialised call InitSodium first.
 */
#include "password.h"

#include <sodium.h>

#include <cctype>
#include <mutex>

namespace web {
namespace {

void InitSodium() {
  static std::once_flag once;
  // Threads may arrive here together; call_once lets one initialise while the others wait. The
  // process aborts if the library cannot start.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace

bool IsPasswordHash(const std::string& stored) {
  return stored.rfind(crypto_pwhash_argon2id_STRPREFIX, 0) == 0;
}

std::string HashPassword(const std::string& plain) {
  InitSodium();
  // The result is a NUL-terminated text that carries salt and cost settings, so verifying needs
  // nothing but the stored value.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, plain.data(), plain.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return {};
  return out;
}

bool VerifyPassword(const std::string& stored, const std::string& plain) {
  InitSodium();
  if (IsPasswordHash(stored)) return crypto_pwhash_str_verify(stored.c_str(), plain.data(), plain.size()) == 0;
  // The plain factory form: compared in constant time.
  if (stored.empty() || stored.size() != plain.size()) return false;
  // sodium_memcmp reads the same count from both sides, hence the length test before it.
  return sodium_memcmp(stored.data(), plain.data(), plain.size()) == 0;
}

std::string PasswordProblem(const std::string& plain) {
  if (plain.size() < 8) return "password_short";
  if (plain.size() > 64) return "password_long";
  int classes = 0;
  bool lower = false, upper = false, digit = false, other = false;
  for (unsigned char c : plain) {
    lower = lower || std::islower(c);
    upper = upper || std::isupper(c);
    digit = digit || std::isdigit(c);
    other = other || !std::isalnum(c);
  }
  // Each bool adds 0 or 1: "abcd1234" has lower case and digits, which makes 2 and passes.
  classes = lower + upper + digit + other;
  if (classes < 2) return "password_weak";
  return {};
}

std::string RandomHex(size_t bytes) {
  InitSodium();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a closing NUL, so 32 bytes need 65 places; the resize then leaves
  // 64.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.resize(bytes * 2);
  return hex;
}

}  // namespace web
