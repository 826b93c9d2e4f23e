// zelctl's commands over the console library: the same tables, checks and
// command frames as zel_web, for scripts and a shell on the gateway.
#pragma once

#include <string>
#include <vector>

#include "command_client.h"

namespace ctl {

// Exit codes.
// A bad command line gives 64, as for every program of the gateway.
enum Exit {
  EXIT_OK = 0, EXIT_FAILED = 1, EXIT_INVALID = 3, EXIT_DB = 4, EXIT_UNREACHABLE = 5, EXIT_DENIED = 6, EXIT_USAGE = 64
};

struct Options {
  bool json = false;
  std::string conf_path;
  std::string user;                // --user: act as this console user (password on standard input)
  std::vector<std::string> args;   // the command and its arguments
};

// Runs one command; output goes to stdout, errors to stderr. Returns the exit code.
int RunCommand(const Options& o, const web::CommandClient& commands);

// The usage line and the commands, for --help and a refused command line.
extern const char* kSynopsis;
extern const char* kCommands;

}  // namespace ctl
