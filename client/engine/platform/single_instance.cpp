/*
 * Offers two independent checks for other copies of the program: counting process names, and an
 * exclusive file lock. The counts read the process folder anew at each call and hold no state,
 * while the lock stays with a descriptor kept in a static variable.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace hadlex {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<std::string> RunningProcessNames(const std::string& procDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Process folders have all-digit names; others, such as "self", are skipped.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "comm");
    std::string name;
    // A process that ended since the listing has no readable name and is left out.
    if (std::getline(in, name) && !name.empty()) names.push_back(name);
  }
  return names;
}

int CountProcessesNamed(std::string_view part, const std::string& procDir) {
  const std::string want = Upper(part);
  int n = 0;
  for (const auto& name : RunningProcessNames(procDir)) n += Upper(name).find(want) != std::string::npos;
  return n;
}

int CountClientProcesses(const std::string& procDir) {
  int n = 0;
  for (const auto& name : RunningProcessNames(procDir)) {
    const std::string up = Upper(name);
    // The name fits the kernel's 15-character limit for comm, so it can be compared whole.
    n += up.find("HADLEX") != std::string::npos && up != "HADLEX-VERIFY";
  }
  return n;
}

bool HoldInstanceLock(const std::filesystem::path& folder) {
  static int held = -1;  // kept open for the life of the process
  // Locking through a second open would conflict with this process's own lock.
  if (held >= 0) return true;
  const std::string path = (folder / "Hadlex.lock").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before close can change errno; only EWOULDBLOCK means another holder.
    const bool taken = errno == EWOULDBLOCK;
    ::close(fd);
    return !taken;
  }
  held = fd;
  return true;
}

}  // namespace hadlex
