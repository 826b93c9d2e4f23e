// Certificate and key pairs made for the tests, as PEM texts.
#pragma once

#include <string>

namespace wtest {

struct PemPair {
  std::string cert, key;
};

// key_kind: "ec256", "ec384", "rsa2048", "rsa1024". Valid from now + from_s
// to now + to_s (seconds, either may be negative), self-signed, common name cn.
PemPair MakePair(const std::string& key_kind, long from_s, long to_s, const std::string& cn);

// The certificate's key replaced by another of the same kind: the pair no longer matches.
PemPair Mismatched(const PemPair& p, const std::string& key_kind);

// The subject line of the certificate a TLS server on 127.0.0.1:port presents.
std::string PresentedSubject(int port);

}  // namespace wtest
