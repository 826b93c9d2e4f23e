// zel.conf: the one configuration file of the engine and both daemons.
//
// INI format, lower-case sections and keys. Every key has a default, so a
// missing file gives a working configuration; an unknown key or a malformed
// line is an error naming the file, the line and the key.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

inline constexpr const char* kDefaultConfPath = "/etc/zel/zel.conf";

class ConfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Conf {
 public:
  // The defaults of every key.
  Conf();
  // Reads FILE over the defaults; a missing file gives the defaults.
  // Throws ConfError for an unreadable or malformed file.
  static Conf Load(const std::string& path);

  // Value of a known key; an unknown key is a programming error (throws std::out_of_range).
  const std::string& Str(std::string_view section, std::string_view key) const;
  long Num(std::string_view section, std::string_view key) const;
  // A command setting split into program and arguments (quotes group words;
  // no shell is involved). Extra arguments are appended by the caller.
  std::vector<std::string> Argv(std::string_view section, std::string_view key) const;

  // For tests: override one known key.
  void Set(std::string_view section, std::string_view key, std::string value);

  const std::string& Path() const { return path_; }

 private:
  struct Entry {
    std::string section, key, value;
    bool numeric;
  };
  Entry* Find(std::string_view section, std::string_view key);
  const Entry* Find(std::string_view section, std::string_view key) const;

  std::vector<Entry> entries_;
  std::string path_;
};

// Splits a command text into words: blanks separate, '...' and "..." group, backslash escapes.
std::vector<std::string> SplitCommand(std::string_view text);

}  // namespace zel
