#include "zel_cmdline.h"

#include <cstdio>
#include <cstdlib>

#ifndef ZEL_VERSION
#define ZEL_VERSION "unknown"
#endif

namespace zel {

CommandLine::CommandLine(std::string program, std::string usage, std::initializer_list<OptionSpec> options)
    : program_(std::move(program)), usage_(std::move(usage)), options_(options) {}

const OptionSpec* CommandLine::Find(std::string_view name) const {
  for (const OptionSpec& o : options_)
    if (name == o.name) return &o;
  return nullptr;
}

std::optional<int> CommandLine::Parse(int argc, char** argv) {
  given_.clear();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s\n", usage_.c_str());
      return 0;
    }
    if (a == "--version") {
      std::printf("%s %s\n", program_.c_str(), version_.empty() ? ProgramVersion() : version_.c_str());
      return 0;
    }
    const OptionSpec* o = Find(a);
    if (!o) return UsageError(a.starts_with("-") ? "unknown option " + std::string(a)
                                                 : "unexpected argument " + std::string(a));
    if (i + o->values >= argc) return UsageError(std::string(a) + " needs a value");
    std::vector<std::string> values(argv + i + 1, argv + i + 1 + o->values);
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
  std::_Exit(status);
}

}  // namespace zel
