#include "platform/autostart.h"

namespace hadlex {

std::filesystem::path AutostartFolder() { return {}; }
bool SetAutostartEntry(bool, const std::filesystem::path&, const std::filesystem::path&) { return false; }

}  // namespace hadlex
