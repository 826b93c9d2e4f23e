// What the engine does with traffic it cannot read: sealed SMB sessions, FTP
// over TLS, IPv6 forwarding, and FTP, SMB or SFT found by content on ports not
// named for them. Each is refused (or, for the last, judged like its protocol
// on its own port) unless the administrator allows it; allowed traffic passes
// with a log entry that says so.
//
// The settings are zel.conf's [engine] keys, not the daemon's: read at start,
// and again whenever a refresh begins. They live in the rule snapshot, so a
// packet is judged with the policy of the rules it is judged by, and a change
// withdraws the final-flow marks like any other.
#pragma once

#include <string>

namespace zel {
class Conf;
}

struct UnjudgedPolicy {
  bool allow_sealed_smb = false;
  bool allow_ftp_tls = false;
  bool allow_ipv6 = false;
  bool allow_other_ports = false;  // found by content: passed unjudged instead
  bool operator==(const UnjudgedPolicy&) const = default;
};

// The four keys of [engine].
UnjudgedPolicy ReadUnjudgedPolicy(const zel::Conf& conf);

// Publishes a new snapshot with `policy` when it differs from the current one.
// Channel thread (or a test), never inside a read section.
void SetUnjudgedPolicy(const UnjudgedPolicy& policy);
// The policy of the snapshot this thread judges by (the current one outside a
// read section).
UnjudgedPolicy GetUnjudgedPolicy();

// The file a refresh re-reads; empty (replay, tests): a refresh keeps the policy.
void SetUnjudgedPolicyFile(const std::string& path);
// When a refresh begins: the policy from that file. A file that does not load
// keeps the policy in force, and says why on standard error. False then.
bool ReloadUnjudgedPolicy();
