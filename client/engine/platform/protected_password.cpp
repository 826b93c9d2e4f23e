#include "platform/protected_password.h"

namespace hadlex {

std::filesystem::path DefaultKeyFile() { return kKeyFileName; }
std::optional<std::string> ProtectPassword(std::string_view p, const std::filesystem::path&) { return std::string(p); }
std::optional<std::string> UnprotectPassword(std::string_view s, const std::filesystem::path&) { return std::string(s); }
std::string Base64Encode(std::string_view b, bool) { return std::string(b); }
std::optional<std::string> Base64Decode(std::string_view t) { return std::string(t); }

}  // namespace hadlex
