// Command lines of the programs: one table of options per program, --help and
// --version for every one, and one answer to a bad line (the usage on standard
// error, exit status 64) before anything is started.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

inline constexpr int kExitUsage = 64;        // EX_USAGE
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE: the database or a port cannot be had
inline constexpr int kExitOsError = 71;      // EX_OSERR: a thread cannot be started

// A daemon that cannot start: its reason on standard error ("program: why"),
// then the process ends with status at once (threads already started end with
// it). The caller has written the reason to its debug log.
[[noreturn]] void EndFailedStart(const char* program, const std::string& why, int status);

struct OptionSpec {
  const char* name;  // "--config"
  int values;        // words that follow it (0 for a switch)
};

class CommandLine {
 public:
  // usage: the lines printed by --help and for a bad line, without a trailing newline.
  CommandLine(std::string program, std::string usage, std::initializer_list<OptionSpec> options);

  // Reads argv. Empty: the program goes on. Otherwise the program exits with
  // the value: 0 after --help or --version, kExitUsage for an unknown option,
  // a missing value or a stray word.
  std::optional<int> Parse(int argc, char** argv);

  bool Has(std::string_view name) const;
  // The first value of an option given, or fallback.
  std::string Value(std::string_view name, std::string fallback = {}) const;
  // All values of the last use of an option (for options taking several words).
  std::vector<std::string> Values(std::string_view name) const;

  // For a combination the program refuses: prints the usage on standard error; kExitUsage.
  int UsageError(std::string_view why = {}) const;
  // A program with a version of its own (not the gateway's) reports that.
  void SetVersion(std::string version) { version_ = std::move(version); }

 private:
  const OptionSpec* Find(std::string_view name) const;

  std::string program_, usage_, version_;
  std::vector<OptionSpec> options_;
  std::vector<std::pair<std::string, std::vector<std::string>>> given_;
};

// The version every program reports.
const char* ProgramVersion();

}  // namespace zel
