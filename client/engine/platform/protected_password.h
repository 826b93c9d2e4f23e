// Passwords at rest: sealed with a per-user key (libsodium secretbox, key file
// mode 0600 in the data folder). Values in the older plain Base64 form are
// still read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hadlex {

// Marks a sealed value: prefix, then Base64 of nonce and ciphertext.
inline constexpr std::string_view kProtectedPrefix = "SBX1:";
inline constexpr const char* kKeyFileName = "Hadlex.key";

// The key file used when none is given: ProgramFolder()/Hadlex.key.
std::filesystem::path DefaultKeyFile();

// Seals a password (an empty one stays empty). Creates the key file when it
// is missing. nullopt when the key file cannot be made or read.
std::optional<std::string> ProtectPassword(std::string_view plain,
                                           const std::filesystem::path& keyFile = DefaultKeyFile());
// Opens a stored value: a sealed value with the key, an older value from
// Base64 (line breaks allowed). nullopt when a sealed value does not open or
// an older value is not Base64.
std::optional<std::string> UnprotectPassword(std::string_view stored,
                                             const std::filesystem::path& keyFile = DefaultKeyFile());

// Standard Base64 with '=' fill; `lineBreak76` puts "\r\n" after every 76 characters.
std::string Base64Encode(std::string_view bytes, bool lineBreak76 = false);
// Decodes standard Base64; whitespace is skipped. nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace hadlex
