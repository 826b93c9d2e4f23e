// Every program answers --help and --version and exits; a bad command line
// gets the usage on standard error and status 64, and nothing is started:
// no port, no debug log, no channel socket, no pid file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using ztest::FreePort;
using ztest::PortFree;

struct Outcome {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out, err;
};

// Runs the program with a time limit; one that is still running is a daemon started by mistake.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
  std::string path = program == "hadlex-verify" ? std::string(ZEL_BINARY_DIR) + "/client/engine/" + program
                     : program == "zel_module"  ? std::string(ZEL_BINARY_DIR) + "/kernel/" + program
                     : program == "zel_usock"   ? std::string(ZEL_BINARY_DIR) + "/usock/" + program
                                                : std::string(ZEL_BINARY_DIR) + "/server/" + program;
  // Both streams go to files rather than pipes, so a program that prints a lot cannot block on a
  // full pipe while the parent only polls for its end.
  fs::path out = dir / "out", err = dir / "err";
  pid_t pid = fork();
  if (pid == 0) {
    // The child leads a process group of its own, so the kill of -pid below also reaches its
    // children that stayed in the group.
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; _exit leaves without running the test program's exit handlers
    // or flushing its copied buffers, and 127 matches no status expected below.
    _exit(127);
  }
  Outcome r;
  auto end = std::chrono::steady_clock::now() + 30s;  // only a hang reaches it
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      // Overwrites the wait status so the line after the loop skips it and the result keeps -1;
      // death by a signal leaves -1 too, as WIFEXITED is false then.
      st = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

TEST(CommandLines, HelpVersionAndBadLinesStartNothing) {
  char tmpl[] = "/tmp/zelcmdXXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "log");
  int command_port = FreePort(), supervisor_port = FreePort();
  fs::path conf = dir / "zel.conf";
  // The paths lead into this test's own folder and both ports were just found free, so a program
  // that starts by mistake leaves its trace where the checks after each run look.
  std::ofstream(conf) << "[paths]\ndebug_log_dir = " << (dir / "log").string()
                      << "\nchannel_socket = " << (dir / "engine.sock").string()
                      << "\nengine_pid_file = " << (dir / "engine.pid").string()
                      << "\nupgrade_dir = " << (dir / "drop").string() << "\nweb_root = " << (dir / "www").string()
                      << "\n[network]\ncommand_port = " << command_port << "\nsupervisor_port = " << supervisor_port
                      << "\nconsole_device = /nonexistent/tty\n"
                      << "[engine]\nhook_add = true\nhook_remove = true\n";
  const std::string c = conf.string();

  std::vector<std::string> programs = {"zel_module", "zel_usock", "zel_server"};
#ifdef ZEL_HAVE_HADLEX_VERIFY
  programs.push_back("hadlex-verify");
#endif
  struct Line {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in standard output
    const char* err;  // expected in standard error
  };
  for (const std::string& program : programs) {
    // The option with a value that each program has.
    const std::string opt = program == "hadlex-verify" ? "--data-dir" : "--config";
    // The option with its value stands before or after the argument under test, so the order must
    // not change the outcome; the last line leaves the value out.
    const std::vector<Line> lines = {
        {{"--help"}, 0, "usage: ", ""},
        {{"-h"}, 0, "usage: ", ""},
        {{"--version"}, 0, ZEL_VERSION_TEXT, ""},
        {{opt, c, "--version"}, 0, ZEL_VERSION_TEXT, ""},
        {{"--bogus", opt, c}, 64, "", "usage: "},
        {{opt, c, "--bogus"}, 64, "", "usage: "},
        {{opt, c, "stray"}, 64, "", "usage: "},
        {{opt}, 64, "", "usage: "},
    };
    for (const Line& l : lines) {
      std::string shown = program;
      // The temporary path differs from run to run, so failure messages show CONF in its place.
      for (const std::string& a : l.args) shown += " " + (a == c ? std::string("CONF") : a);
      Outcome r = RunProgram(program, l.args, dir);
      EXPECT_EQ(r.status, l.status) << shown << "\n" << r.err;
      EXPECT_NE(r.out.find(l.out), std::string::npos) << shown << ": " << r.out;
      EXPECT_NE(r.err.find(l.err), std::string::npos) << shown << ": " << r.err;
      // A version line has to match as a whole: program name, one space, version text, newline.
      // The search above would let extra text pass.
      if (l.args.back() == "--version") {
        EXPECT_EQ(r.out, program + " " + ZEL_VERSION_TEXT + "\n") << shown;
      }
      EXPECT_TRUE(fs::is_empty(dir / "log")) << shown;
      for (const char* f : {"engine.sock", "engine.sock.usock", "engine.pid"})
        EXPECT_FALSE(fs::exists(dir / f)) << shown << ": " << f;
      // A daemon left listening on either port would make its trial bind fail.
      EXPECT_TRUE(PortFree(command_port) && PortFree(supervisor_port)) << shown;
    }
  }
  // A setting the engine cannot take stops it with its reason before it starts anything.
  const std::string bad = (dir / "bad.conf").string();
  // The copied text ends inside the [engine] section, so the appended setting belongs to that
  // section.
  std::ofstream(bad) << ReadFile(c) << "final_flow_path = fast\n";
  Outcome r = RunProgram("zel_module", {"--config", bad, "--daemon"}, dir);
  // Status 2 sets a refused setting apart from the 64 of a bad command line; the arguments here
  // are well formed.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("final_flow_path: 'fast'"), std::string::npos) << r.err;
  for (const char* f : {"engine.sock", "engine.pid"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
  fs::remove_all(dir);
}

}  // namespace
