/*
 * Switches the session autostart entry on by writing a small desktop file and off by deleting it.
 * The folder comes from the environment, with /tmp as the base when HOME is unset or empty.
 */
#include "platform/autostart.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace hadlex {
namespace {

// Desktop entry Exec values quote arguments with double quotes and escape
// the few characters that stay special inside them.
std::string QuoteExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A percent sign starts a field code in Exec, so a literal one is doubled.
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::filesystem::path AutostartFolder() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::filesystem::path(x) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / ".config/autostart";
}

bool SetAutostartEntry(bool on, const std::filesystem::path& program, const std::filesystem::path& folder) {
  std::error_code ec;
  auto entry = folder / "Hadlex.desktop";
  if (!on) {
    // Removing a missing file is no error, so switching off twice succeeds.
    std::filesystem::remove(entry, ec);
    return !ec;
  }
  // A line break would end the Exec line early.
  if (program.empty() || program.string().find_first_of("\r\n") != std::string::npos) return false;
  std::filesystem::create_directories(folder, ec);
  std::ofstream out(entry, std::ios::binary | std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nName=Hadlex\nExec=" << QuoteExec(program.string())
      << "\nX-GNOME-Autostart-enabled=true\n";
  // Flushing first lets the result reflect write errors.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace hadlex
