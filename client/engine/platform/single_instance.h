// Running-process names from /proc, for the one-instance check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hadlex {

// Executable names of the running processes (the comm of each /proc entry).
std::vector<std::string> RunningProcessNames(const std::string& procDir = "/proc");
// Number of running processes whose name contains `part` (compared in upper case).
int CountProcessesNamed(std::string_view part, const std::string& procDir = "/proc");
// Running copies of the client for the one-instance check: names containing "hadlex",
// less the command-line verifier, which runs beside the client in scripts.
int CountClientProcesses(const std::string& procDir = "/proc");

}  // namespace hadlex
