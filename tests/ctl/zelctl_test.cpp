// zelctl as a program: every command and its errors, against the test
// database and a running zel_usock.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "cert_pairs.h"
#include "test_db.h"
#include "web_fixture.h"

namespace {

using nlohmann::json;

struct ToolRun {
  // Stays -1 when popen fails, and is set to -1 when the shell did not exit normally, so it cannot
  // be mistaken for an exit code of the tool.
  int code = -1;
  std::string out;
};

// zelctl with args (shell-quoted by the caller's strings having no quotes); stdout only, or
// standard error alone with errors_only.
ToolRun Zelctl(const wtest::Console& c, const std::string& args, bool errors_only = false) {
  // The shell runs this line, so args may hold quotes and a "< file" for standard input. For
  // errors_only the order counts: 2>&1 first ties standard error to the pipe, then standard output
  // is dropped. The other way round both would go to /dev/null.
  std::string cmd = std::string(ZEL_BINARY_DIR) + "/ctl/zelctl --config " + c.conf_path() + " " + args +
                    (errors_only ? " 2>&1 >/dev/null" : " 2>/dev/null");
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // Called after the output is read to its end, so the tool is never stuck on a full pipe. pclose
  // gives a wait status and not the exit code: on Linux an exit of 3 arrives as 768, and
  // WEXITSTATUS turns it back into 3.
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file holding text, for a command's standard input.
std::string Input(const wtest::Console& c, const std::string& text) {
  // The hash in the name keeps different passwords in different files, so a redirection built
  // early in a test can still be used after other inputs were written.
  std::string path = c.conf_path() + ".in" + std::to_string(std::hash<std::string>{}(text) % 100000);
  ztest::WriteFile(path, text + "\n", 0600);
  return path;
}

TEST(Zelctl, RulesApplyPauseTailAndTheirErrors) {
  wtest::Console c;
  ASSERT_TRUE(c.ok());
  auto& db = c.db().admin();
  struct Case {
    const char* args;
    // Exit codes pinned by these tests: 0 done, 1 no such row or a malformed zel.conf, 3 a refused
    // value or unreadable file, 4 database unreachable, 5 daemon or supervisor unreachable, 6 the
    // user may not, 64 wrong usage.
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
      {"--json add filerules 'rulesname=10 \xE2\x82\xAC'", 3, "\"error\":\"not_gbk\""},  // not stored as '?'
      {"--json add filerules 'rulesname=\xF0\x9F\x98\x80'", 3, "\"error\":\"not_gbk\""},
      {"--json add firewall rulesname=x protocol_type=tcp", 3, "\"field\":\"protocol_type\""},
      {"add firewall rulesname", 64, ""},
      {"edit filerules 00000003 'filetypes=exe;bat'", 0, "ok"},
      {"edit filerules 00000099 filetypes=exe", 1, ""},
      {"disable filerules 00000003", 0, "ok"},
      {"enable filerules 00000003", 0, "ok"},
      {"delete filerules 00000099", 1, ""},
      {"edit logparam 'log_save_types=0;1;7;8'", 0, "ok"},
      {"--json list logparam", 0, "\"log_save_types\":\"0;1;7;8\""},
      {"add timesegs seg_name=night starttime=22:00:00 endtime=06:00:00 seg_kind=1 'weekdays=1;2;3;4;5'", 0, "0000000"},
      {"add timesegs seg_name=oldnight starttime=22:00:00 endtime=06:00:00", 3, ""},
      {"--json list timesegs", 0, "\"seg_kind\":1,\"seg_name\":\"night\",\"starttime\":\"22:00:00\",\"weekdays\":\"1;2;3;4;5\""},
      {"apply", 0, "apply (filerules 3, firewall 1, terminals 0, segbans 0, timesegs 1, hashes 0): ok"},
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
  // The cases share one database and run in order. The first good add gets key 00000003, which the
  // edit, disable, enable and delete rows use. Apply counts 3 file rules, the fixture's two and
  // this one, and 1 time segment, as oldnight was refused. The tail with -n 2 finds "resume
  // inspection" because resume ran just before it, so a logged command put between them can push
  // it out.
  for (const Case& k : cases) {
    ToolRun r = Zelctl(c, k.args);
    EXPECT_EQ(r.code, k.code) << k.args << "\n" << r.out;
    EXPECT_NE(r.out.find(k.out), std::string::npos) << k.args << "\n" << r.out;
  }
  // Back at the fixture's two rules: 00000003 was added and deleted, and the refused adds left no
  // row behind.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_ftprules"), 2);
  // The pause case set this flag and resume has to clear it again.
  EXPECT_EQ(db.Value("SELECT pause_monitor FROM t_sys_param"), "0");
  // Every change is an operation row of the tool.
  EXPECT_GE(db.Num("SELECT COUNT(*) FROM t_log_info WHERE oper_user_name LIKE 'zelctl%'"), 10);

  // tail --json gives one object a line, oldest first.
  ToolRun t = Zelctl(c, "--json tail event -n 3");
  ASSERT_EQ(t.code, 0);
  long long prev = 0;
  size_t lines = 0;
  // Takes one line per turn, up to its newline; nl is the end of the line and i the start of the
  // next. Text after the last newline would not be counted, so the count below also demands that
  // each object ends its line.
  for (size_t i = 0, nl; (nl = t.out.find('\n', i)) != std::string::npos; i = nl + 1, ++lines) {
    json row = json::parse(t.out.substr(i, nl - i));
    // seq comes as a JSON string, not a number, and is converted so that 10 sorts after 9.
    long long seq = std::stoll(row["seq"].get<std::string>());
    EXPECT_GT(seq, prev);
    prev = seq;
  }
  EXPECT_EQ(lines, 3u);
}

// The hash list from the command line: added in either case, listed and
// searched, a repeat refused.
TEST(Zelctl, HashesAddedListedAndSearched) {
  wtest::Console c;
  ASSERT_TRUE(c.ok());
  // 64 hex digits in upper case. The second add sends the same hash in lower case and is refused
  // as a duplicate, and the list shows it in lower case, so both spellings must come down to one
  // stored value.
  const std::string hex = std::string(60, 'C') + "0042";
  struct Case {
    std::string args;
    int code;
    std::string out;
  } cases[] = {
      {"--json add hashes sha256=" + hex + " hash_action=1 comment=golden", 0, "\"key\":\"1\""},
      {"--json add hashes sha256=" + std::string(60, 'c') + "0042", 3, "\"error\":\"duplicate\""},
      {"add hashes sha256=12", 3, ""},
      {"list hashes", 0, std::string(60, 'c') + "0042\t1\tgolden"},
      {"list hashes 0042", 0, "golden"},
      {"--json list hashes nothing-like-it", 0, "[]"},
      {"list filerules mxf", 64, ""},
      {"delete hashes 1", 0, "ok"},
  };
  // Order matters here too: the repeat and the searches need the first add, and the delete uses
  // its key 1. A search word is accepted for hashes, while the same form on filerules is a usage
  // error.
  for (const Case& k : cases) {
    ToolRun r = Zelctl(c, k.args);
    EXPECT_EQ(r.code, k.code) << k.args << "\n" << r.out;
    EXPECT_NE(r.out.find(k.out), std::string::npos) << k.args << "\n" << r.out;
  }
}

// zelctl --user: the console user's role holds on the command line too.
TEST(Zelctl, AConsoleUsersRoleHolds) {
  wtest::Console c;
  ASSERT_TRUE(c.ok());
  auto& db = c.db().admin();
  wtest::Browser a = c.Admin();
  for (const char* role : {"auditor", "admin"}) {
    std::string name = std::string("ctl") + role;
    ASSERT_EQ(a.Call("POST", "/api/users", {{"user_name", name}, {"password", "First-pass-1"}, {"role", role}}).status, 200);
  }
  // Until the first login's change, not even reading.
  EXPECT_EQ(Zelctl(c, "--user ctlauditor list filerules < " + Input(c, "First-pass-1")).code, 6);
  // Both users change their password through the web console first. Until then even reading ends
  // in 6, and the refusals below would say nothing about the role.
  for (const char* name : {"ctlauditor", "ctladmin"}) {
    wtest::Browser u(c.web_port());
    ASSERT_EQ(u.Login(name, "First-pass-1").status, 200);
    ASSERT_EQ(u.Call("POST", "/api/password", {{"old", "First-pass-1"}, {"new", "Second-pass-2"}}).status, 200);
  }
  // The shell feeds this file to each command, as the tool reads the password of the --user
  // account from standard input.
  std::string pw = " < " + Input(c, "Second-pass-2");
  struct Case {
    const char* args;
    int code;
  } cases[] = {
      {"--user ctlauditor list filerules", 0},
      {"--user ctlauditor tail event -n 1", 0},
      {"--user ctlauditor add filerules rulesname=x", 6},
      {"--user ctlauditor edit logparam log_save_days=3", 6},
      {"--user ctlauditor delete filerules 00000001", 6},
      {"--user ctlauditor disable filerules 00000001", 6},
      {"--user ctlauditor apply", 6},
      {"--user ctlauditor pause", 6},
      {"--user ctlauditor restart", 6},
      {"--user ctladmin edit logparam log_save_days=4", 0},
  };
  for (const Case& k : cases) EXPECT_EQ(Zelctl(c, k.args + pw).code, k.code) << k.args;
  // A wrong password gives the same code as a missing right, even for an administrator.
  EXPECT_EQ(Zelctl(c, "--user ctladmin list filerules < " + Input(c, "wrong")).code, 6);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_ftprules"), 2);
  // 4 is the value ctladmin wrote; a 3 would mean that the auditor's refused edit got through.
  EXPECT_EQ(db.Value("SELECT log_save_days FROM t_log_param"), "4");
  EXPECT_EQ(db.Value("SELECT row_changed_by FROM t_log_param"), "zelctl:ctladmin");
  // Refusals are logged under the user's name too. The seven are add, edit, delete, disable,
  // apply, pause and restart, so another refused auditor command among the cases changes this
  // number.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE oper_user_name = 'zelctl:ctlauditor' AND oper_result = 0"), 7);
}

TEST(Zelctl, UsersPasswordsExportAndMessagesForPeople) {
  wtest::Console c;
  ASSERT_TRUE(c.ok());
  auto& db = c.db().admin();
  ToolRun added = Zelctl(c, "users add bob auditor < " + Input(c, "Bob-first-1"));
  ASSERT_EQ(added.code, 0);
  // Plain output of an add is the new key alone. 00000001 is taken by the protected user that a
  // case below tries to delete.
  EXPECT_EQ(added.out, "00000002\n");
  struct Case {
    const char *args, *input;
    int code;
    const char* err;  // a part of standard error
  } cases[] = {
      {"users add bob", "Bob-first-1", 3, "user_name: the user exists [user_exists]"},
      {"users add carl admin", "short", 3, "password: at least 8 characters [password_short]"},
      {"users add carl king", "Carl-pass-1", 3, "role: a role is admin or auditor [bad_role]"},
      {"users delete 00000001", "", 3, "user_id: this user cannot be removed [user_protected]"},
      {"users delete 00000099", "", 1, "no such row [not_found]"},
      {"add filerules 'rulesname=10 \xE2\x82\xAC'", "", 3, "rulesname: holds a character GBK cannot store [not_gbk]"},
      {"add filerules rulesname=x srcip_scopes=1.2.3", "", 3, "srcip_scopes: a scope is a.b.c.d or a.b.c.d-e [bad_scope]"},
      {"passwd nobody", "Some-pass-1", 1, "user_name: no such row [not_found]"},
      {"passwd", "", 64, "passwd NAME"},
  };
  for (const Case& k : cases) {
    // The last argument captures standard error, where messages for people go in the form field:
    // text [code], as in "role: a role is admin or auditor [bad_role]". A missing row found by key
    // has no field in front.
    ToolRun r = Zelctl(c, std::string(k.args) + " < " + Input(c, k.input), true);
    EXPECT_EQ(r.code, k.code) << k.args << "\n" << r.out;
    EXPECT_NE(r.out.find(k.err), std::string::npos) << k.args << "\n" << r.out;
  }
  ToolRun users = Zelctl(c, "users");
  EXPECT_NE(users.out.find("00000002\tbob\tauditor\tchange at next login"), std::string::npos) << users.out;
  // bob changes the password chosen for him, then an administrator sets another: changed again at the next login.
  EXPECT_EQ(Zelctl(c, "--user bob list filerules < " + Input(c, "Bob-first-1")).code, 6);
  // Two lines, because changing one's own password takes the current one first and then the new
  // one.
  ztest::WriteFile(c.conf_path() + ".two", "Bob-first-1\nBob-own-22\n", 0600);
  EXPECT_EQ(Zelctl(c, "--user bob passwd < " + c.conf_path() + ".two").code, 0);
  // The same command ended in 6 before the change, so the 0 shows that bob's own choice lifted the
  // block.
  EXPECT_EQ(Zelctl(c, "--user bob list filerules < " + Input(c, "Bob-own-22")).code, 0);
  EXPECT_EQ(Zelctl(c, "--user bob passwd bob < " + Input(c, "Bob-own-22")).code, 6);  // an auditor sets no password
  EXPECT_EQ(Zelctl(c, "passwd bob < " + Input(c, "Bob-reset-33")).code, 0);
  wtest::Browser b(c.web_port());
  // The reset was made without --user, so it counts as set by someone else and the duty to change
  // returns, although bob had already met it once.
  EXPECT_EQ(b.Login("bob", "Bob-reset-33").body["must_change"], true);
  // The three passwords bob has had begin with "Bob-", so one pattern shows that none was stored
  // as typed.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_user_info WHERE pwd LIKE 'Bob-%'"), 0);

  // The logs as CSV, with the filters of tail.
  ToolRun csv = Zelctl(c, "export event --csv log_type=2");
  EXPECT_EQ(csv.code, 0);
  // rfind with position 0 can match at the very start alone, so this is a test for a prefix. The
  // three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding. The escape \xBF ends because s is no hex digit; a column name starting with a to f
  // would need a split string.
  EXPECT_EQ(csv.out.rfind("\xEF\xBB\xBFseq,log_datetime,log_type", 0), 0u) << csv.out.substr(0, 80);
  EXPECT_NE(csv.out.find("add user bob (auditor)"), std::string::npos);
  EXPECT_EQ(Zelctl(c, "export event --csv from=yesterday").code, 3);
  EXPECT_EQ(Zelctl(c, "export").code, 64);
}

TEST(Zelctl, BackupAndRestore) {
  wtest::Console c;
  ASSERT_TRUE(c.ok());
  auto& db = c.db().admin();
  ASSERT_EQ(Zelctl(c, "add filerules rulesname=noexe control_way=1 filetypes=exe").code, 0);
  ASSERT_EQ(Zelctl(c, "edit logparam log_save_days=30").code, 0);
  std::string file = c.conf_path() + ".backup.json";
  ASSERT_EQ(Zelctl(c, "backup " + file).code, 0);
  // Captures the state as the tool prints it, over nine lists. Comparing the whole text means that
  // a restore has to bring back keys, values and row order, not just the number of rows.
  auto lists = [&] {
    std::string all;
    for (const char* t : {"filerules", "firewall", "terminals", "segbans", "timesegs", "manterminals", "monitor", "logparam", "sysparam"})
      all += Zelctl(c, std::string("list ") + t).out;
    return all;
  };
  std::string saved = lists();
  // One row deleted, one added and one value edited: the restore must put back, take away and
  // overwrite.
  ASSERT_EQ(Zelctl(c, "delete filerules 00000003").code, 0);
  ASSERT_EQ(Zelctl(c, "add terminals ip=192.168.0.7").code, 0);
  ASSERT_EQ(Zelctl(c, "edit logparam log_save_days=5").code, 0);
  std::string changed = lists();
  // Without a real difference the comparisons after the restore would pass even if it did nothing.
  ASSERT_NE(changed, saved);

  // A cut file and a bad row: refused with the place named, nothing changed.
  std::ifstream in(file);
  // The extra parentheses around the first iterator keep the compiler from reading this line as a
  // function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ztest::WriteFile(file + ".cut", text.substr(0, text.size() / 2), 0600);
  json doc = json::parse(text);
  // Index 2 is the noexe rule, after the fixture's two. The message counts rows from one and so
  // names row 3.
  doc["tables"]["filerules"][2]["filetypes"] = "e.xe";
  ztest::WriteFile(file + ".bad", doc.dump(), 0600);
  ToolRun cut = Zelctl(c, "restore " + file + ".cut", true);
  EXPECT_EQ(cut.code, 3);
  EXPECT_NE(cut.out.find("not a configuration backup of this gateway [bad_backup]"), std::string::npos) << cut.out;
  ToolRun bad = Zelctl(c, "restore " + file + ".bad", true);
  EXPECT_EQ(bad.code, 3);
  EXPECT_NE(bad.out.find("zelctl: restore: filerules row 3 filetypes: bad file type"), std::string::npos) << bad.out;
  EXPECT_EQ(Zelctl(c, "restore /nonexistent").code, 3);
  // Compared with changed and not with saved: a refused restore has to leave the state it found.
  EXPECT_EQ(lists(), changed);

  // An auditor may take a backup, never restore one.
  wtest::Browser a = c.Admin();
  ASSERT_EQ(a.Call("POST", "/api/users", {{"user_name", "reader"}, {"password", "First-pass-1"}, {"role", "auditor"}}).status, 200);
  wtest::Browser u(c.web_port());
  ASSERT_EQ(u.Login("reader", "First-pass-1").status, 200);
  // Needed before the next two commands, since a pending password change would stop the backup as
  // well and would give the restore its 6 for the wrong reason.
  ASSERT_EQ(u.Call("POST", "/api/password", {{"old", "First-pass-1"}, {"new", "Second-pass-2"}}).status, 200);
  std::string pw = " < " + Input(c, "Second-pass-2");
  EXPECT_EQ(Zelctl(c, "--user reader backup -" + pw).code, 0);
  // The file is the good one that is restored below, so the refusal can come from the role alone.
  EXPECT_EQ(Zelctl(c, "--user reader restore " + file + pw).code, 6);
  EXPECT_EQ(lists(), changed);

  ToolRun ok = Zelctl(c, "restore " + file);
  EXPECT_EQ(ok.code, 0) << ok.out;
  EXPECT_EQ(ok.out.rfind("restore: filerules 3, ", 0), 0u) << ok.out;
  EXPECT_EQ(lists(), saved);
  // Exactly one: neither the refused files nor the auditor's attempt may be logged as a restore.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE oper_user_name LIKE 'zelctl%' AND log_content LIKE 'configuration restored%'"), 1);
}

TEST(Zelctl, CertInstallChecksFirstAndTheConsoleServesIt) {
  wtest::Console c;
  ASSERT_TRUE(c.ok());
  std::string dir = c.conf_path() + ".pem";
  // The two numbers bound the validity around the present moment: -60 to 86400 is in force now,
  // while -7200 to -3600 is already over, as the expired case needs.
  wtest::PemPair own = wtest::MakePair("ec256", -60, 86400, "ctl.example.test");
  wtest::PemPair expired = wtest::MakePair("ec256", -7200, -3600, "old.example.test");
  ztest::WriteFile(dir + ".crt", own.cert, 0600);
  ztest::WriteFile(dir + ".key", own.key, 0600);
  // A key of the same kind as the right one, so the refusal must come from comparing the pair and
  // not from the key type.
  ztest::WriteFile(dir + ".other.key", wtest::Mismatched(own, "ec256").key, 0600);
  ztest::WriteFile(dir + ".old.crt", expired.cert, 0600);
  ztest::WriteFile(dir + ".old.key", expired.key, 0600);
  struct Case {
    std::string args;
    int code;
    const char* err;
  } cases[] = {
      {"cert install " + dir + ".crt " + dir + ".other.key", 3, "cert: the key does not belong to the certificate [key_mismatch]"},
      {"cert install " + dir + ".old.crt " + dir + ".old.key", 3, "cert: the certificate has expired [cert_expired]"},
      {"cert install " + dir + ".crt /nonexistent", 3, "cannot read /nonexistent"},
      {"cert install " + dir + ".crt", 64, "cert [install CERT KEY]"},
  };
  for (const Case& k : cases) {
    ToolRun r = Zelctl(c, k.args, true);
    EXPECT_EQ(r.code, k.code) << k.args << "\n" << r.out;
    EXPECT_NE(r.out.find(k.err), std::string::npos) << k.args << "\n" << r.out;
  }
  // After the refused installs the console must still present the certificate it started with.
  EXPECT_NE(wtest::PresentedSubject(c.web_port()).find("zel-gateway"), std::string::npos);
  ToolRun ok = Zelctl(c, "cert install " + dir + ".crt " + dir + ".key");
  EXPECT_EQ(ok.code, 0) << ok.out;
  // prime256v1 is OpenSSL's name for the P-256 curve, the one asked for as ec256.
  EXPECT_NE(ok.out.find("key\tEC prime256v1"), std::string::npos) << ok.out;
  // The running console takes it at the next connection.
  EXPECT_NE(wtest::PresentedSubject(c.web_port()).find("ctl.example.test"), std::string::npos);
  EXPECT_NE(Zelctl(c, "cert").out.find("ctl.example.test"), std::string::npos);
  EXPECT_EQ(c.db().admin().Num("SELECT COUNT(*) FROM t_log_info WHERE log_content LIKE 'install certificate%'"), 3);
}

// A file's rows found by its hash, with the size and how much was hashed.
TEST(Zelctl, TailFindsAFileByItsHash) {
  wtest::Console c;
  ASSERT_TRUE(c.ok());
  const std::string a(64, 'a'), b(64, 'b');
  // Rows are written straight into the log table, so the test needs no file transfer. They differ
  // in hash, size and whole, which lets each search show that it found its own row.
  c.db().admin().Exec(
      "INSERT INTO t_log_info (log_type, ftp_file_name, ftp_action, log_datetime, sha256, file_size, whole) VALUES"
      " ('7', 'a.mxf', 0, '2026-01-01 10:00:00', '" + a + "', 20016, 1),"
      " ('7', 'b.exe', 1, '2026-01-01 10:00:01', '" + b + "', 4096, 0)");
  // Asked in upper case while the row holds lower case: the search must not depend on the case of
  // the digits.
  ToolRun t = Zelctl(c, "tail event sha256=" + std::string(64, 'A'));
  ASSERT_EQ(t.code, 0) << t.out;
  // Tab-separated columns in this order: file name, action, size, whole, hash.
  EXPECT_NE(t.out.find("a.mxf\t0\t20016\t1\t" + a), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("b.exe"), std::string::npos) << t.out;
  ToolRun j = Zelctl(c, "--json tail event sha256=" + b);
  ASSERT_EQ(j.code, 0) << j.out;
  json row = json::parse(j.out.substr(0, j.out.find('\n')));
  EXPECT_EQ(row["ftp_file_name"], "b.exe");
  // Numeric columns arrive as JSON strings, hence the quotes.
  EXPECT_EQ(row["file_size"], "4096");
  EXPECT_EQ(row["whole"], "0");
  // A value that is too short for a SHA-256 is refused as input instead of giving an empty list.
  EXPECT_EQ(Zelctl(c, "tail event sha256=abc").code, 3);
}

TEST(Zelctl, UnreachableDaemonAndDatabase) {
  wtest::Console c("", false);
  ASSERT_TRUE(c.ok());
  // An unreachable daemon gives 5, kept apart from the 4 for an unreachable database below, so a
  // script can tell which of the two to look at.
  EXPECT_EQ(Zelctl(c, "apply").code, 5);
  ToolRun j = Zelctl(c, "--json apply");
  EXPECT_EQ(j.code, 5);
  EXPECT_NE(j.out.find("\"error\""), std::string::npos);
  ztest::WriteFile(c.db().dir() / "bad.conf", "[database]\nsocket = /nonexistent.sock\n", 0600);
  // Built by hand because Zelctl passes the fixture's own configuration file.
  std::string cmd = std::string(ZEL_BINARY_DIR) + "/ctl/zelctl --config " + (c.db().dir() / "bad.conf") +
                    " list filerules >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st), 4);
  ztest::WriteFile(c.db().dir() / "broken.conf", "[database]\nnosuchkey = 1\n", 0600);
  // The configuration is read before the command is carried out, so even tables fails on an
  // unknown key.
  cmd = std::string(ZEL_BINARY_DIR) + "/ctl/zelctl --config " + (c.db().dir() / "broken.conf") + " tables >/dev/null 2>&1";
  st = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st), 1);  // a malformed zel.conf, named on standard error
  // The shell takes the redirections out of the arguments, which leaves --config last and without
  // its value.
  cmd = std::string(ZEL_BINARY_DIR) + "/ctl/zelctl --config >/dev/null 2>&1";
  st = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st), 64);
}

}  // namespace
