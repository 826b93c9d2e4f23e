// One side of a transfer: a copy of a site, or the user's own machine.
#pragma once

#include <string>

#include "site_list.h"

namespace hadlex {

// A transfer side is a copy of a site record.
using SiteEndpoint = SiteRecord;

inline constexpr const char* kLocalHost = "localhost";

inline bool IsLocalSide(const SiteEndpoint& s) { return s.host == kLocalHost || s.host.empty(); }

// "NULL" is how an empty credential is written in the site files.
inline std::string CredentialText(const std::string& v) { return v == "NULL" ? std::string() : v; }

}  // namespace hadlex
