// zelctl as a program: every command and its errors, against the test
// database and a running zel_usock.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "test_db.h"
#include "web_fixture.h"

namespace {

using nlohmann::json;

struct ToolRun {
  int code = -1;
  std::string out;
};

// zelctl with args (shell-quoted by the caller's strings having no quotes); stdout only.
ToolRun Zelctl(const wtest::Console& c, const std::string& args) {
  std::string cmd = std::string(ZEL_BINARY_DIR) + "/ctl/zelctl --config " + c.conf_path() + " " + args + " 2>/dev/null";
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Zelctl, RulesApplyPauseTailAndTheirErrors) {
  wtest::Console c;
  ASSERT_TRUE(c.ok());
  auto& db = c.db().admin();
  struct Case {
    const char* args;
    int code;
    const char* out;  // a part of stdout
  } cases[] = {
      {"", 64, ""},
      {"nosuch", 64, ""},
      {"list", 64, ""},
      {"list nosuch", 64, ""},
      {"tables", 0, "filerules (t_ftprules) key rulesid"},
      {"list filerules", 0, "00000001\tDefault-FTP"},
      {"--json add filerules rulesname=noexe control_way=1 filetypes=exe", 0, "\"key\":\"00000003\""},
      {"add filerules rulesname=bad srcip_scopes=1.2.3", 3, ""},
      {"--json add firewall rulesname=x protocol_type=tcp", 3, "\"field\":\"protocol_type\""},
      {"add firewall rulesname", 64, ""},
      {"edit filerules 00000003 'filetypes=exe;bat'", 0, "ok"},
      {"edit filerules 00000099 filetypes=exe", 1, ""},
      {"disable filerules 00000003", 0, "ok"},
      {"enable filerules 00000003", 0, "ok"},
      {"delete filerules 00000099", 1, ""},
      {"edit logparam 'log_save_types=0;1;7;8'", 0, "ok"},
      {"--json list logparam", 0, "\"log_save_types\":\"0;1;7;8\""},
      {"apply", 0, "apply: ok"},
      {"--json pause", 0, "\"ok\":true"},
      {"resume", 0, "resume: ok"},
      {"tail event -n 2 log_type=2", 0, "resume inspection"},
      {"tail event from=yesterday", 3, ""},
      {"tail", 64, ""},
      {"--json verify id=7 srcip=192.168.0.10 dstip=192.168.1.20 dir=0 filepath=\\\\\\\\h\\\\s\\\\a.mxf", 0, "\"passed\":true"},
      {"verify id=8 headfile=/nonexistent", 3, ""},
      {"restart", 5, ""},  // no supervisor in this fixture
      {"delete filerules 00000003", 0, "ok"},
  };
  for (const Case& k : cases) {
    ToolRun r = Zelctl(c, k.args);
    EXPECT_EQ(r.code, k.code) << k.args << "\n" << r.out;
    EXPECT_NE(r.out.find(k.out), std::string::npos) << k.args << "\n" << r.out;
  }
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_ftprules"), 2);
  EXPECT_EQ(db.Value("SELECT pause_monitor FROM t_sys_param"), "0");
  // Every change is an operation row of the tool.
  EXPECT_GE(db.Num("SELECT COUNT(*) FROM t_log_info WHERE oper_user_name LIKE 'zelctl%'"), 10);

  // tail --json gives one object a line, oldest first.
  ToolRun t = Zelctl(c, "--json tail event -n 3");
  ASSERT_EQ(t.code, 0);
  long long prev = 0;
  size_t lines = 0;
  for (size_t i = 0, nl; (nl = t.out.find('\n', i)) != std::string::npos; i = nl + 1, ++lines) {
    json row = json::parse(t.out.substr(i, nl - i));
    long long seq = std::stoll(row["seq"].get<std::string>());
    EXPECT_GT(seq, prev);
    prev = seq;
  }
  EXPECT_EQ(lines, 3u);
}

// A file's rows found by its hash, with the size and how much was hashed.
TEST(Zelctl, TailFindsAFileByItsHash) {
  wtest::Console c;
  ASSERT_TRUE(c.ok());
  const std::string a(64, 'a'), b(64, 'b');
  c.db().admin().Exec(
      "INSERT INTO t_log_info (log_type, ftp_file_name, ftp_action, log_datetime, sha256, file_size, whole) VALUES"
      " ('7', 'a.mxf', 0, '2026-01-01 10:00:00', '" + a + "', 20016, 1),"
      " ('7', 'b.exe', 1, '2026-01-01 10:00:01', '" + b + "', 4096, 0)");
  ToolRun t = Zelctl(c, "tail event sha256=" + std::string(64, 'A'));
  ASSERT_EQ(t.code, 0) << t.out;
  EXPECT_NE(t.out.find("a.mxf\t0\t20016\t1\t" + a), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("b.exe"), std::string::npos) << t.out;
  ToolRun j = Zelctl(c, "--json tail event sha256=" + b);
  ASSERT_EQ(j.code, 0) << j.out;
  json row = json::parse(j.out.substr(0, j.out.find('\n')));
  EXPECT_EQ(row["ftp_file_name"], "b.exe");
  EXPECT_EQ(row["file_size"], "4096");
  EXPECT_EQ(row["whole"], "0");
  EXPECT_EQ(Zelctl(c, "tail event sha256=abc").code, 3);
}

TEST(Zelctl, UnreachableDaemonAndDatabase) {
  wtest::Console c("", false);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Zelctl(c, "apply").code, 5);
  ToolRun j = Zelctl(c, "--json apply");
  EXPECT_EQ(j.code, 5);
  EXPECT_NE(j.out.find("\"error\""), std::string::npos);
  ztest::WriteFile(c.db().dir() / "bad.conf", "[database]\nsocket = /nonexistent.sock\n", 0600);
  std::string cmd = std::string(ZEL_BINARY_DIR) + "/ctl/zelctl --config " + (c.db().dir() / "bad.conf") +
                    " list filerules >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st), 4);
  ztest::WriteFile(c.db().dir() / "broken.conf", "[database]\nnosuchkey = 1\n", 0600);
  cmd = std::string(ZEL_BINARY_DIR) + "/ctl/zelctl --config " + (c.db().dir() / "broken.conf") + " tables >/dev/null 2>&1";
  st = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st), 1);  // a malformed zel.conf, named on standard error
  cmd = std::string(ZEL_BINARY_DIR) + "/ctl/zelctl --config >/dev/null 2>&1";
  st = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st), 64);
}

}  // namespace
