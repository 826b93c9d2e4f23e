/*
 * Turns one table of options into the help text, the roff option list and the parser, so all three
 * work from the same rows. Parse must run first: it records each option with its values in given_,
 * which Has, Value and Values then search. A bad line ends in UsageError, whose return value Parse
 * hands back as the exit status.
 */
#include "zel_cmdline.h"

#include <cstdio>
#include <cstdlib>

#ifndef ZEL_VERSION
#define ZEL_VERSION "unknown"
#endif

namespace zel {

namespace {

constexpr size_t kHelpColumn = 22;

// Columns a text takes on a terminal: wide (CJK) characters take two.
size_t Columns(std::string_view text) {
  size_t cols = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 sequence, so the loop steps over whole
    // characters.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cols += len >= 3 ? 2 : 1;
    i += len;
  }
  return cols;
}

std::string OptionLabel(const OptionSpec& o) {
  std::string label = o.name;
  if (o.arg) label += std::string(" ") + o.arg;
  return label;
}

// A text as roff reads it literally: hyphens, backslashes, a leading dot.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // roff takes a dot or apostrophe at the start of a line as a request; the zero-width \& before
    // it keeps it text.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    line_start = c == '\n';
  }
  return out;
}

}  // namespace

// The table rows are copied but their char pointers are not, so the strings they point to must
// outlive this object.
CommandLine::CommandLine(std::string program, std::string usage, std::initializer_list<OptionSpec> options,
                         std::string notes)
    : program_(std::move(program)), usage_(std::move(usage)), notes_(std::move(notes)), options_(options) {}

std::string CommandLine::HelpText() const {
  std::string out = usage_;
  bool first = true;
  for (const OptionSpec& o : options_) {
    if (!o.help) continue;
    out += first ? "\n\n" : "\n";
    first = false;
    std::string label = "  " + OptionLabel(o);
    size_t cols = Columns(label);
    // At least two blanks stay before the help: a label of 20 columns gets 2, one of 21 moves the
    // help to the next line.
    out += label + (cols + 1 < kHelpColumn ? std::string(kHelpColumn - cols, ' ') : "\n" + std::string(kHelpColumn, ' '));
    for (char c : std::string_view(o.help)) {
      out += c;
      if (c == '\n') out += std::string(kHelpColumn, ' ');
    }
  }
  if (!notes_.empty()) out += "\n\n" + notes_;
  return out;
}

std::string CommandLine::RoffOptions() const {
  std::string out;
  for (const OptionSpec& o : options_) {
    if (!o.help) continue;
    out += ".TP\n\\fB" + Roff(o.name) + "\\fR";
    if (o.arg) out += " \\fI" + Roff(o.arg) + "\\fR";
    out += "\n" + Roff(o.help) + "\n";
  }
  return out;
}

const OptionSpec* CommandLine::Find(std::string_view name) const {
  for (const OptionSpec& o : options_)
    if (name == o.name) return &o;
  return nullptr;
}

std::optional<int> CommandLine::Parse(int argc, char** argv) {
  given_.clear();
  operands_.clear();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s\n", HelpText().c_str());
      return 0;
    }
    if (a == "--help-roff") {
      std::printf("%s", RoffOptions().c_str());
      return 0;
    }
    if (a == "--version") {
      std::printf("%s %s\n", program_.c_str(), version_.empty() ? ProgramVersion() : version_.c_str());
      return 0;
    }
    // Table options are looked up only after the built-in ones, so a row for --help or --version
    // affects the listing alone.
    const OptionSpec* o = Find(a);
    if (!o && keep_operands_) {
      operands_.emplace_back(a);
      continue;
    }
    if (!o) return UsageError(a.starts_with("-") ? "unknown option " + std::string(a)
                                                 : "unexpected argument " + std::string(a));
    // With argc 3, an option at index 2 that needs one value gives 3 >= 3 and is refused; a switch
    // never is.
    if (i + o->values >= argc) return UsageError(std::string(a) + " needs a value");
    std::vector<std::string> values(argv + i + 1, argv + i + 1 + o->values);
    // Skips the values unexamined, so a value spelled like an option is still a value.
    i += o->values;
    given_.emplace_back(std::string(a), std::move(values));
  }
  return std::nullopt;
}

bool CommandLine::Has(std::string_view name) const {
  for (const auto& g : given_)
    if (g.first == name) return true;
  return false;
}

std::vector<std::string> CommandLine::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& g : given_)
    if (g.first == name) out = g.second;
  return out;
}

std::string CommandLine::Value(std::string_view name, std::string fallback) const {
  std::vector<std::string> v = Values(name);
  // A switch has no values, so it yields the fallback even when given; Has tells the two apart.
  return v.empty() ? fallback : v.front();
}

int CommandLine::UsageError(std::string_view why) const {
  if (!why.empty()) std::fprintf(stderr, "%s: %.*s\n", program_.c_str(), static_cast<int>(why.size()), why.data());
  std::fprintf(stderr, "%s\n", usage_.c_str());
  return kExitUsage;
}

const char* ProgramVersion() { return ZEL_VERSION; }

void EndFailedStart(const char* program, const std::string& why, int status) {
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors, which could otherwise race with threads
  // still running.
  std::_Exit(status);
}

}  // namespace zel
