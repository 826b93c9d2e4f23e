/*
 * Loads the [engine] allow settings and publishes them in the rule snapshot. A reload copies the
 * stored path under the mutex, parses the file into a local policy and hands it to
 * SetUnjudgedPolicy, which updates the snapshot when something differs.
 */
#include "unjudged_policy.h"

#include <cstdio>
#include <mutex>

#include "file_hash.h"
#include "rule_store.h"
#include "zel_conf.h"

namespace {

std::mutex g_FileLock;
std::string g_PolicyFile;

}  // namespace

UnjudgedPolicy ReadUnjudgedPolicy(const zel::Conf& conf) {
  UnjudgedPolicy p;
  p.allow_sealed_smb = conf.Num("engine", "allow_sealed_smb") != 0;
  p.allow_ftp_tls = conf.Num("engine", "allow_ftp_tls") != 0;
  p.allow_ipv6 = conf.Num("engine", "allow_ipv6") != 0;
  p.allow_other_ports = conf.Num("engine", "allow_other_ports") != 0;
  return p;
}

void SetUnjudgedPolicy(const UnjudgedPolicy& policy) {
  // An unchanged policy publishes nothing: it would only withdraw the marks.
  if (GetUnjudgedPolicy() == policy) return;
  UpdateRuleStore([&](RuleStore& s) { s.unjudged = policy; });
}

UnjudgedPolicy GetUnjudgedPolicy() { return RuleStoreReader()->unjudged; }

void SetUnjudgedPolicyFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_FileLock);
  g_PolicyFile = path;
}

bool ReloadUnjudgedPolicy() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_FileLock);
    // Copied out so that the lock is not held while the file is loaded.
    path = g_PolicyFile;
  }
  if (path.empty()) return true;
  UnjudgedPolicy policy;
  try {
    zel::Conf conf = zel::Conf::Load(path);
    // Filled before the policy is published, so a ConfError here or on the file_hash key leaves
    // the one in force.
    policy = ReadUnjudgedPolicy(conf);
    // Read with them at every refresh, like them.
    SetFileHashing(conf.Num("engine", "file_hash") != 0);
  } catch (const zel::ConfError& e) {
    std::fprintf(stderr, "zel_module: refresh keeps the [engine] allow settings in force: %s\n",
                 e.what());
    return false;
  }
  SetUnjudgedPolicy(policy);
  return true;
}
