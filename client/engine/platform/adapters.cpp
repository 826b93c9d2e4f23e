#include "platform/adapters.h"

namespace hadlex {

std::vector<AdapterAddress> ListAdapters(const std::filesystem::path&) { return {}; }
std::array<uint8_t, 4> SplitOctets(const std::string&) { return {}; }

}  // namespace hadlex
