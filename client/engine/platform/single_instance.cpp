#include "platform/single_instance.h"

namespace hadlex {

std::vector<std::string> RunningProcessNames(const std::string&) { return {}; }
int CountProcessesNamed(std::string_view, const std::string&) { return 0; }

}  // namespace hadlex
