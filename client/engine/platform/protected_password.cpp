/*
 * Seals passwords into a text form and opens them again. Sealing obtains the key, creating its
 * file if needed, encrypts under a random nonce, and encodes nonce and ciphertext as Base64 behind
 * a prefix. Opening checks for that prefix first: without it the value is only Base64-decoded and
 * no key is touched. Key copies are wiped after use, and a failed step gives nullopt.
 */
#include "platform/protected_password.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/data_dir.h"

namespace hadlex {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Succeeds only with all n bytes; an early end of file is a failure, so a short key file is not
// accepted as a key.
bool ReadAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    // A signal can interrupt the call before any data moves; that is no failure, so it is tried
    // again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Closes the descriptor on every way out of the scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool LoadKey(const std::filesystem::path& file, Key& key) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  return f.fd >= 0 && ReadAll(f.fd, key.data(), key.size());
}

// Reads the key, making it first when there is none. Two processes racing to
// make it agree on the one that was linked in first.
bool GetKey(const std::filesystem::path& file, Key& key, bool create) {
  // sodium_init may be called repeatedly; only a negative result means failure.
  if (sodium_init() < 0) return false;
  if (LoadKey(file, key)) return true;
  // Opening stops here, because a newly made key could not open a value sealed with an earlier
  // one.
  if (!create) return false;
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path tmp = file;
  // Kept in the key's own folder, since a hard link cannot cross file systems.
  tmp += ".new" + std::to_string(::getpid());
  Key fresh;
  randombytes_buf(fresh.data(), fresh.size());
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (f.fd < 0) return false;
    ::fchmod(f.fd, 0600);
    // The contents reach the disk before the final name exists, so nobody finds a half-written key
    // there.
    if (!WriteAll(f.fd, fresh.data(), fresh.size()) || ::fsync(f.fd) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  // Unlike rename, link fails when the name exists, so a key already in use is not replaced.
  int linked = ::link(tmp.c_str(), file.c_str());
  ::unlink(tmp.c_str());
  if (linked != 0 && errno != EEXIST) return false;
  sodium_memzero(fresh.data(), fresh.size());
  // Loads from the file instead of returning fresh, because the key in place may be the other
  // process's.
  return LoadKey(file, key);
}

}  // namespace

std::filesystem::path DefaultKeyFile() { return ProgramFolder() / kKeyFileName; }

std::string Base64Encode(std::string_view bytes, bool lineBreak76) {
  std::string out;
  // Three bytes become four characters, and 57 bytes fill one line of 76.
  out.reserve((bytes.size() + 2) / 3 * 4 + bytes.size() / 57 * 2);
  size_t col = 0;
  auto put = [&](char c) {
    // The break goes in before the next character, so text of exactly 76 characters ends without
    // one.
    if (lineBreak76 && col == 76) {
      out += "\r\n";
      col = 0;
    }
    out += c;
    ++col;
  };
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  // One or two bytes are left over: "A" becomes "QQ==" and "AB" becomes "QUI=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    digits += c;
  }
  if (digits.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 4) {
    unsigned v = 0;
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      char c = digits[i + k];
      unsigned d;
      if (c == '=') {
        // Fill only at the end of the last group.
        if (i + 4 != digits.size() || k < 2) return std::nullopt;
        ++fill;
        d = 0;
      } else {
        if (fill) return std::nullopt;
        // Searches 64 characters, leaving out the terminating null of the array.
        const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
        if (!p) return std::nullopt;
        d = static_cast<unsigned>(p - kAlphabet);
      }
      v = (v << 6) | d;
    }
    out += static_cast<char>((v >> 16) & 255);
    // Each fill character removes one byte: "QUI=" has one and yields two bytes.
    if (fill < 2) out += static_cast<char>((v >> 8) & 255);
    if (fill < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

std::optional<std::string> ProtectPassword(std::string_view plain, const std::filesystem::path& keyFile) {
  if (plain.empty()) return std::string();
  Key key;
  if (!GetKey(keyFile, key, true)) return std::nullopt;
  // Layout: nonce, then authentication tag and ciphertext. An 8-byte password takes 24 + 16 + 8 =
  // 48 bytes.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = box.data();
  // A new nonce per call makes the same password seal to different text each time, so stored
  // values cannot be compared for equality.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key.data());
  sodium_memzero(key.data(), key.size());
  return std::string(kProtectedPrefix) +
         Base64Encode(std::string_view(reinterpret_cast<const char*>(box.data()), box.size()));
}

std::optional<std::string> UnprotectPassword(std::string_view stored, const std::filesystem::path& keyFile) {
  // The prefix holds a colon, which is not a Base64 character, so the two forms cannot be
  // confused.
  if (!stored.starts_with(kProtectedPrefix)) return Base64Decode(stored);
  auto raw = Base64Decode(stored.substr(kProtectedPrefix.size()));
  // Also keeps the length subtractions below from wrapping around.
  if (!raw || raw->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  Key key;
  if (!GetKey(keyFile, key, false)) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  size_t cipherLen = raw->size() - crypto_secretbox_NONCEBYTES;
  std::string plain(cipherLen - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                      bytes + crypto_secretbox_NONCEBYTES, cipherLen, bytes, key.data());
  sodium_memzero(key.data(), key.size());
  // The tag does not match when the key differs or the bytes were changed.
  if (rc != 0) return std::nullopt;
  return plain;
}

}  // namespace hadlex
