// Command lines of the programs: one table of options per program, --help and
// --version for every one, and one answer to a bad line (the usage on standard
// error, exit status 64) before anything is started. The table is also the
// OPTIONS of the program's manual page (--help-roff writes them, the build puts
// them into the page), so the page and --help cannot differ.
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
  const char* name;            // "--config"
  int values;                  // words that follow it (0 for a switch)
  const char* arg = nullptr;   // those words as --help names them: "FILE"
  const char* help = nullptr;  // its line in --help and the manual page; none: not shown
};

// The rows every table may end with; Parse answers both even without them.
inline constexpr OptionSpec kHelpOption{"--help", 0, nullptr, "print this help and exit (also -h)"};
inline constexpr OptionSpec kVersionOption{"--version", 0, nullptr, "print the version and exit"};

class CommandLine {
 public:
  // usage: the lines printed by --help and for a bad line, without a trailing
  // newline; --help adds the options shown and then the notes.
  CommandLine(std::string program, std::string usage, std::initializer_list<OptionSpec> options,
              std::string notes = {});

  // Reads argv. Empty: the program goes on. Otherwise the program exits with
  // the value: 0 after --help, --help-roff or --version, kExitUsage for an
  // unknown option, a missing value or a stray word.
  std::optional<int> Parse(int argc, char** argv);
  // Words the table does not name are kept in order (Operands) instead of
  // refused: for a program whose command has arguments of its own.
  void KeepOperands() { keep_operands_ = true; }
  const std::vector<std::string>& Operands() const { return operands_; }

  // What --help prints, and the OPTIONS of the manual page in roff.
  std::string HelpText() const;
  std::string RoffOptions() const;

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

  std::string program_, usage_, notes_, version_;
  std::vector<OptionSpec> options_;
  bool keep_operands_ = false;
  std::vector<std::string> operands_;
  std::vector<std::pair<std::string, std::vector<std::string>>> given_;
};

// The version every program reports.
const char* ProgramVersion();

}  // namespace zel
