// One smbd in a network namespace of its own for a whole test suite (needs
// root), made by the share tests' lab script: up before the suite's first
// test, down after its last.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zel_proc.h"

namespace hadlex::ui::testing {

class SmbdLab {
 public:
  // `tag` names the namespace; `salt` moves the subnet so that two suites
  // started with the same process id do not meet.
  void Up(const std::string& tag, int salt) {
    dir_ = std::make_unique<hadlex::test::TempDir>();
    // The guest account must reach the open share below it.
    std::filesystem::permissions(dir_->Path(), std::filesystem::perms(0755));
    octet_ = static_cast<int>((getpid() + salt) % 250) + 1;
    name_ = tag + std::to_string(getpid() % 100000);
    auto r = Run({Script(), "up", name_, Smbd().string(), std::to_string(octet_)});
    up_ = r.status == 0;
    if (!up_) std::fprintf(stderr, "%s\n", r.output.c_str());
  }
  void Down() {
    if (!dir_) return;
    auto r = Run({Script(), "down", name_, Smbd().string()});
    if (r.status != 0) std::fprintf(stderr, "down: %d %s\n", r.status, r.output.c_str());
    dir_.reset();
  }
  bool IsUp() const { return up_; }
  // The folder the server shares from.
  std::filesystem::path Smbd() const { return dir_->Path() / "smbd"; }
  // Host 1 is this side of the link, host 2 the server.
  std::string Address(int host) const {
    return "10.213." + std::to_string(octet_) + "." + std::to_string(host);
  }

 private:
  static std::string Script() {
    const char* p = std::getenv("ZEL_SMBD_LAB");
    return p ? p : "smbd_lab.sh";
  }
  static zel::ProcResult Run(const std::vector<std::string>& argv) {
    zel::ProcOptions capture;
    capture.capture_limit = 65536;
    return zel::RunProgram(argv, capture);
  }

  std::unique_ptr<hadlex::test::TempDir> dir_;
  std::string name_;
  int octet_ = 0;
  bool up_ = false;
};

}  // namespace hadlex::ui::testing
