/*
 * Holds the process-wide data folder behind a mutex and derives the other paths from it. Paths are
 * built at each call, so SetDataFolder must run before callers ask for files, or they get paths in
 * the default folder.
 */
#include "platform/data_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

namespace hadlex {
namespace {

std::mutex g_folderMu;
std::filesystem::path g_folder;

}  // namespace

std::filesystem::path DefaultDataFolder() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / "Hadlex";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".local/share/Hadlex";
}

std::filesystem::path DataFolderFromArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // The first match wins; a final "--data-dir" with no value after it is passed over.
    if (a == "--data-dir" && i + 1 < argc) return argv[i + 1];
    if (a.starts_with("--data-dir=")) return std::string(a.substr(11));
  }
  return DefaultDataFolder();
}

bool SetDataFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Tests the outcome instead of the creation error, so a folder that already exists is accepted.
  if (!std::filesystem::is_directory(folder, ec)) return false;
  std::lock_guard g(g_folderMu);
  g_folder = folder;
  return true;
}

std::filesystem::path ProgramFolder() {
  std::lock_guard g(g_folderMu);
  if (g_folder.empty()) return DefaultDataFolder();
  return g_folder;
}

std::filesystem::path DataFile(const std::string& name) { return ProgramFolder() / name; }

std::filesystem::path LogFolder() { return ProgramFolder() / "log"; }

}  // namespace hadlex
