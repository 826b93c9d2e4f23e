// The client's data folder: settings, sites, queue, sync jobs and the log
// folder live here (default $XDG_DATA_HOME/Hadlex, option --data-dir).
#pragma once

#include <filesystem>
#include <string>

namespace hadlex {

// $XDG_DATA_HOME/Hadlex, else ~/.local/share/Hadlex.
std::filesystem::path DefaultDataFolder();
// "--data-dir DIR" or "--data-dir=DIR" from a command line, else the default.
std::filesystem::path DataFolderFromArgs(int argc, char** argv);
// Sets the process-wide data folder and creates it when missing.
// Returns false when it cannot be created.
bool SetDataFolder(const std::filesystem::path& folder);
// The folder set last (the default until one is set).
std::filesystem::path ProgramFolder();
// A file in the data folder.
std::filesystem::path DataFile(const std::string& name);
// The log folder "log" inside it.
std::filesystem::path LogFolder();

}  // namespace hadlex
