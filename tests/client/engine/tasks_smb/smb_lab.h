// A private network namespace ("tsk" + pid) holding the test process and a
// real smbd with its own configuration and state under a temporary folder.
// The namespace is entered in main() before any thread starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "site_endpoint.h"
#include "zel_proc.h"

namespace hadlex::testing {

inline constexpr const char* kSmbHost = "127.0.0.1";
inline constexpr const char* kSmbUser = "root";
inline constexpr const char* kSmbPassword = "tskpass";

// Enters a fresh named namespace with loopback up; removed again at exit.
class LabNamespace {
 public:
  bool Enter() {
    name_ = "tsk" + std::to_string(getpid());
    if (zel::RunProgram({"ip", "netns", "add", name_}).status != 0) return false;
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok && zel::RunProgram({"ip", "link", "set", "lo", "up"}).status == 0;
  }
  const std::string& Name() const { return name_; }
  ~LabNamespace() {
    if (name_.empty()) return;
    // Whatever the tests started here ends with the namespace.
    auto pids = zel::RunProgram({"ip", "netns", "pids", name_}, {true, 4096, "", false}).output;
    std::istringstream in(pids);
    for (pid_t p; in >> p;)
      if (p != getpid()) kill(p, SIGKILL);
    zel::RunProgram({"ip", "netns", "del", name_});
  }

 private:
  std::string name_;
};

// One smbd serving the share "tsk" from `dir`/share, stopped by its pid.
class SmbServer {
 public:
  bool Start(const std::filesystem::path& dir, const std::string& ns) {
    dir_ = dir;
    ns_ = ns;
    namespace fs = std::filesystem;
    for (auto sub : {"share", "run", "lock", "state", "cache", "private", "ncalrpc"})
      fs::create_directories(dir / sub);
    fs::path conf = dir / "smb.conf";
    std::ofstream(conf) << "[global]\n"
                        << "server role = standalone server\n"
                        << "interfaces = lo\nbind interfaces only = yes\nsmb ports = 445\n"
                        << "pid directory = " << (dir / "run").string() << "\n"
                        << "lock directory = " << (dir / "lock").string() << "\n"
                        << "state directory = " << (dir / "state").string() << "\n"
                        << "cache directory = " << (dir / "cache").string() << "\n"
                        << "private dir = " << (dir / "private").string() << "\n"
                        << "ncalrpc dir = " << (dir / "ncalrpc").string() << "\n"
                        << "passdb backend = tdbsam:" << (dir / "private" / "passdb.tdb").string() << "\n"
                        << "log file = " << (dir / "smbd.log").string() << "\n"
                        << "load printers = no\nprintcap name = /dev/null\ndisable spoolss = yes\n"
                        << "server min protocol = NT1\n"
                        << "[tsk]\npath = " << (dir / "share").string()
                        << "\nread only = no\nforce user = root\n";
    zel::ProcOptions pw;
    pw.stdin_data = std::string(kSmbPassword) + "\n" + kSmbPassword + "\n";
    pw.quiet = true;
    if (zel::RunProgram({"smbpasswd", "-c", conf.string(), "-s", "-a", kSmbUser}, pw).status != 0)
      return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // smbd signals its whole process group when it ends: give it its own.
      setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("smbd", "smbd", "--foreground", "--no-process-group", "-s", conf.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when the port answers.
    for (int i = 0; i < 200; ++i) {
      if (PortAnswers()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  static bool PortAnswers() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(445);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
      // smbd's own children (one per connection) live in this namespace too.
      auto pids = zel::RunProgram({"ip", "netns", "pids", ns_}, {true, 4096, "", false}).output;
      std::istringstream in(pids);
      for (pid_t p; in >> p;)
        if (p != getpid()) kill(p, SIGKILL);
    }
  }
  ~SmbServer() { Stop(); }
  // The folder on disk behind the share, and the share's UNC root.
  std::filesystem::path ShareDir() const { return dir_ / "share"; }
  static std::string Unc() { return std::string("\\\\") + kSmbHost + "\\tsk"; }
  // The share as a task's endpoint, with the lab's login.
  static SiteEndpoint Site(const std::string& name) {
    SiteEndpoint s;
    s.siteName = name;
    s.host = kSmbHost;
    s.user = kSmbUser;
    s.password = kSmbPassword;
    s.folder = Unc();
    return s;
  }

 private:
  std::filesystem::path dir_;
  std::string ns_;
  pid_t pid_ = -1;
};

}  // namespace hadlex::testing
