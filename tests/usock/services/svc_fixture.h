// Shared pieces of the service tests: a temporary folder, a configuration
// whose host programs are recording stubs, and reading what they recorded.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_access.h"
#include "debuglog.h"
#include "system.h"
#include "zel_conf.h"

namespace svc {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zel_svc_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline const char* kStubbedCommands[] = {"route", "networking_restart", "hwclock", "shutdown", "reboot",
                                         "ntpdate", "module_remove"};

// zel.conf lines that send every host program above to record_stub.sh, recording into rec.
inline std::string StubCommandsConf(const std::string& rec) {
  std::string stub = std::string(ZEL_SOURCE_DIR) + "/tests/usock/services/record_stub.sh";
  std::string text = "[commands]\n";
  for (const char* key : kStubbedCommands) text += std::string(key) + " = " + stub + " " + rec + " " + key + "\n";
  return text;
}

// Host programs go to record_stub.sh; each records into DIR/stub.record. The
// debug log goes to DIR and the database settings point nowhere.
struct StubHost {
  TempDir dir;
  zel::Conf conf;
  std::string rec = dir / "stub";

  StubHost() {
    std::string stub = std::string(ZEL_SOURCE_DIR) + "/tests/usock/services/record_stub.sh";
    for (const char* key : kStubbedCommands) conf.Set("commands", key, stub + " " + rec + " " + key);
    conf.Set("paths", "interfaces_file", dir / "interfaces");
    conf.Set("paths", "debug_log_dir", dir.path());
    SetHostConf(conf);
    SetDebugLogDir(dir.path());
    // System events try the database: never one of this machine's own.
    DbSettings db;
    db.socket = dir / "no-database.sock";
    SetDbSettings(db);
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(rec + ".record"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void ClearCalls() const { std::filesystem::remove(rec + ".record"); }
  void FailWith(int status) const {
    if (status == 0) std::filesystem::remove(rec + ".exit");
    else WriteFile(rec + ".exit", std::to_string(status));
  }
  std::string Interfaces() const { return ReadFile(dir / "interfaces"); }
};

}  // namespace svc
