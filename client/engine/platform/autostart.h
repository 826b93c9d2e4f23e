// Start with the desktop session: an XDG autostart entry.
#pragma once

#include <filesystem>

namespace hadlex {

// ~/.config/autostart (or $XDG_CONFIG_HOME/autostart).
std::filesystem::path AutostartFolder();
// On: writes Hadlex.desktop running `program`; off: removes it. True on success.
bool SetAutostartEntry(bool on, const std::filesystem::path& program,
                       const std::filesystem::path& folder = AutostartFolder());

}  // namespace hadlex
