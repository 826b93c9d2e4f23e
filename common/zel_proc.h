// Starting host programs without a shell: the program and its arguments are
// passed as separate words, so nothing from a request or the database can
// change what runs.
#pragma once

#include <string>
#include <vector>

namespace zel {

struct ProcResult {
  int status = -1;      // exit status, 128+signal when killed, -1 when it could not start
  std::string output;   // standard output and error, when captured
};

struct ProcOptions {
  bool wait = true;             // false: start in the background and return at once
  size_t capture_limit = 0;     // > 0: collect up to this many bytes of output
  std::string stdin_data;       // written to the program's standard input (e.g. a password)
  bool quiet = false;           // send output to /dev/null when not captured
  bool stdout_only = false;     // capture standard output alone; errors go to /dev/null
};

ProcResult RunProgram(const std::vector<std::string>& argv, const ProcOptions& opts = {});

}  // namespace zel
