// zelctl's words for the reason keys of the console library (those of the
// pages' language table, in English).
#pragma once

#include <string>

namespace ctl {

// "holds a character GBK cannot store"; an unknown key comes back as it is.
// {arg} in the text is the reason's argument.
std::string Describe(const std::string& key, const std::string& arg);

}  // namespace ctl
