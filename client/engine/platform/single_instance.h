// Running-process names from /proc, for the one-instance check.
#pragma once

#include <filesystem>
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

// The one-instance lock: a lock on "Hadlex.lock" in the data folder, held
// until the process ends, so one copy runs per user and data folder whatever
// else runs on the machine. False when another process holds it; a folder
// where no lock can be made does not stop the program. The lock does not
// pass to a re-executed image (crash restart), which takes it afresh.
bool HoldInstanceLock(const std::filesystem::path& folder);

}  // namespace hadlex
