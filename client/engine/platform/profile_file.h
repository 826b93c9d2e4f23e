// Profile (INI) files: "[SECTION]" headers and "KEY=value" entries, UTF-8.
// Reads tolerate CRLF and blank or stray lines; a write keeps every other line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hadlex {

// The value of section/key, or nullopt when the file, section or key is missing.
std::optional<std::string> ReadProfileString(const std::filesystem::path& file,
                                             std::string_view section, std::string_view key);
// Writes section/key (creating the file or section). The file is replaced
// atomically. Returns false when it cannot be written or the value holds a line end.
bool WriteProfileString(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value);

}  // namespace hadlex
