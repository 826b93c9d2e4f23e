/*
 * Loads configuration text from temporary files, parses command lines and runs child programs,
 * comparing each outcome with a fixed expectation. The configuration tests go from text through a
 * file to zel::Conf::Load, whose result is read by section and key or whose ConfError message is
 * searched. The command-line test builds an argv array as main would get it and captures both
 * output streams. The program tests read the status and the bounded output that RunProgram
 * returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "zel_cmdline.h"
#include "zel_conf.h"
#include "zel_proc.h"
#include "zel_records.h"  // its layout checks run at compile time

namespace {

// Puts text in a new file and returns its path. The caller removes the file, after Load has read
// it.
std::string WriteTemp(const std::string& text) {
  // A writable array and not a pointer to a literal, because mkstemp replaces the six X characters
  // in place.
  char name[] = "/tmp/zelconfXXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  ::write(fd, text.data(), text.size());
  ::close(fd);
  return name;
}

TEST(Conf, MissingFileGivesDefaults) {
  zel::Conf c = zel::Conf::Load("/nonexistent/zel.conf");
  EXPECT_EQ(c.Str("database", "name"), "qmgateway");
  EXPECT_EQ(c.Num("network", "command_port"), 6060);
  EXPECT_EQ(c.Str("paths", "channel_socket"), "/run/zel/engine.sock");
}

TEST(Conf, ValuesOverrideDefaults) {
  // The text mixes a comment, a blank line, and '=' with and without spaces around it. In route
  // the quotes keep "two words" together and the backslash keeps "x y" together, so the value
  // splits into three arguments and not five.
  std::string p = WriteTemp(
      "# comment\n[database]\nsocket = /tmp/x.sock\n\n[network]\ncommand_port=16060\n"
      "[commands]\nroute = /bin/echo 'two words' x\\ y\n");
  zel::Conf c = zel::Conf::Load(p);
  EXPECT_EQ(c.Str("database", "socket"), "/tmp/x.sock");
  EXPECT_EQ(c.Num("network", "command_port"), 16060);
  EXPECT_EQ(c.Argv("commands", "route"), (std::vector<std::string>{"/bin/echo", "two words", "x y"}));
  // The file has a [database] section but no user key, so one key given in a section leaves the
  // defaults of its other keys in place.
  EXPECT_EQ(c.Str("database", "user"), "root");
  std::remove(p.c_str());
}

TEST(Conf, ErrorsNameFileLineAndKey) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {"[database]\nhost = a\nbogus = 1\n", ":3: unknown key 'bogus' in [database]"},
      {"[nosuch]\n", ":1: unknown section [nosuch]"},
      {"[network]\ncommand_port = 60x\n", ":2: key 'command_port' in [network] needs a number"},
      {"host = a\n", ":1: key 'host' outside any section"},
      {"[paths]\njust text\n", ":2: expected 'key = value'"},
      {"[paths\n", ":1: malformed section header"},
  };
  for (const auto& tc : cases) {
    std::string p = WriteTemp(tc.text);
    try {
      zel::Conf::Load(p);
      // Reached only when Load returns without throwing; otherwise a text that is wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << "no error for " << tc.text;
    } catch (const zel::ConfError& e) {
      std::string msg = e.what();
      // Both parts are needed: the path tells which file is wrong, and the expected text begins
      // with the line number. Comments and blank lines aside, the count starts at 1, so the third
      // line reports ":3:".
      EXPECT_NE(msg.find(p), std::string::npos) << msg;
      EXPECT_NE(msg.find(tc.expect), std::string::npos) << msg;
    }
    std::remove(p.c_str());
  }
}

TEST(CommandLine, OptionsValuesAndBadLines) {
  struct Case {
    std::vector<const char*> args;
    std::optional<int> exit;
    std::string config;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{"--config", "/x/y.conf"}, std::nullopt, "/x/y.conf"},
      {{"--daemon", "--config", "/x/y.conf"}, std::nullopt, "/x/y.conf"},
      {{"--help"}, 0, ""},
      {{"--config", "/x/y.conf", "--version"}, 0, ""},
      {{"--bogus"}, zel::kExitUsage, ""},
      {{"stray"}, zel::kExitUsage, ""},
      {{"--config"}, zel::kExitUsage, ""},
      {{"--pair", "one"}, zel::kExitUsage, ""},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("prog")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // argv ends with a null pointer as in main, and the count passed to Parse is size() - 1 so
    // that it leaves this entry out.
    argv.push_back(nullptr);
    zel::CommandLine line("prog", "usage: prog", {{"--config", 1}, {"--daemon", 0}, {"--pair", 2}});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // An empty optional means the program goes on; a value is the exit code to end with, 0 after
    // help or version.
    std::optional<int> exit = line.Parse(static_cast<int>(argv.size() - 1), argv.data());
    std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(exit, c.exit) << shown;
    // The option's value is compared only when the line was accepted. A refused line or a help
    // request may stop before the options are complete.
    if (!exit) {
      EXPECT_EQ(line.Value("--config", ""), c.config) << shown;
    }
    // Help and version go to standard output; a bad line shows the usage on standard error.
    if (exit == zel::kExitUsage) {
      EXPECT_NE(err.find("usage: prog"), std::string::npos) << shown;
    }
    if (exit == 0) {
      EXPECT_TRUE(err.empty() && !out.empty()) << shown;
    }
  }
  const char* pair[] = {"prog", "--pair", "a", "b", nullptr};
  zel::CommandLine line("prog", "usage: prog", {{"--pair", 2}});
  ASSERT_EQ(line.Parse(4, const_cast<char**>(pair)), std::nullopt);
  EXPECT_EQ(line.Values("--pair"), (std::vector<std::string>{"a", "b"}));
}

TEST(Proc, ArgumentsReachProgramUnchanged) {
  zel::ProcOptions o;
  o.capture_limit = 1024;
  // A shell metacharacter in an argument stays text.
  auto r = zel::RunProgram({"printf", "%s|", "a b", "; echo hacked", "$(id)"}, o);
  EXPECT_EQ(r.status, 0);
  // printf repeats its format while arguments remain, so each of the three arguments comes out
  // followed by one bar. An argument split at its space would add a bar.
  EXPECT_EQ(r.output, "a b|; echo hacked|$(id)|");
}

TEST(Proc, StandardOutputAlone) {
  zel::ProcOptions o;
  o.capture_limit = 1024;
  o.stdout_only = true;
  auto r = zel::RunProgram({"sh", "-c", "echo out; echo err >&2"}, o);
  EXPECT_EQ(r.output, "out\n");
  o.stdout_only = false;
  r = zel::RunProgram({"sh", "-c", "echo out; echo err >&2"}, o);
  EXPECT_EQ(r.output, "out\nerr\n");
}

TEST(Proc, StdinAndStatus) {
  zel::ProcOptions o;
  // The input is 16 bytes long and the limit is 5, so the output stops after "secre". The status
  // is still 0: reaching the limit does not make the child fail.
  o.capture_limit = 5;
  o.stdin_data = "secret-password\n";
  auto r = zel::RunProgram({"cat"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "secre");  // capture is bounded
  EXPECT_EQ(zel::RunProgram({"false"}).status, 1);
  // A program that cannot be started gives -1, which keeps it apart from one that ran and returned
  // a failure, such as 1 from false.
  EXPECT_EQ(zel::RunProgram({"/nonexistent/program"}).status, -1);
}

}  // namespace
