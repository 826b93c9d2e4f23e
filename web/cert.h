// The console's certificate: the configured pair, or a self-signed one made
// at first start and kept for later starts.
#pragma once

#include <string>

namespace web {

// Makes cert_path and key_path (key mode 0600) when either is missing; a
// present pair is left alone. Empty: ready; else what went wrong.
std::string EnsureSelfSignedCert(const std::string& cert_path, const std::string& key_path,
                                 const std::string& common_name);

}  // namespace web
