// What the engine does with traffic it cannot read: sealed SMB sessions, FTP
// over TLS, IPv6 forwarding, and FTP, SMB or SFT found by content on ports not
// named for them. Each is refused (or, for the last, judged like its protocol
// on its own port) unless the administrator allows it; allowed traffic passes
// with a log entry that says so. Set once from zel.conf's [engine] at start.
#pragma once

struct UnjudgedPolicy {
  bool allow_sealed_smb = false;
  bool allow_ftp_tls = false;
  bool allow_ipv6 = false;
  bool allow_other_ports = false;  // found by content: passed unjudged instead
};

void SetUnjudgedPolicy(const UnjudgedPolicy& policy);
UnjudgedPolicy GetUnjudgedPolicy();
