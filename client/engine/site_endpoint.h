// One side of a transfer: a copy of a site, or the user's own machine.
#pragma once

#include <string>

namespace hadlex {

inline constexpr int kSiteTypeSmb = 3;

struct SiteEndpoint {
  std::string siteName;  // "localhost" for this machine
  std::string host;      // IPv4 text or "localhost"
  std::string user;      // "NULL" stands for empty
  std::string password;
  int port = 0;
  int flags = 0;
  int siteType = kSiteTypeSmb;
  std::string folder;  // UNC folder for remote sides
  int extra = 0;

  bool IsLocal() const { return host == "localhost" || host.empty(); }
};

// "NULL" is how an empty credential is written in the site files.
inline std::string CredentialText(const std::string& v) { return v == "NULL" ? std::string() : v; }

}  // namespace hadlex
