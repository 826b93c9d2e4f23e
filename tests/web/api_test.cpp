// The console's HTTP interface against a running zel_web, zel_usock and the
// private MariaDB: who may come in, sessions, rule edits with their checks,
// apply, logs and the system commands.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "daemon_conf.h"
#include "db/db_access.h"
#include "db/db_schema.h"
#include "cert_pairs.h"
#include "web_fixture.h"

namespace {

using wtest::Browser;
using wtest::Console;
using wtest::json;
using wtest::kAdminPassword;

// The stages build on each other within one Console: lock, aged record, factory login, restricted
// session, password change, reset. Moving a stage changes the row counts checked further down,
// because each stage leaves its failed-login record, its operation rows or its password behind for
// the next.
TEST(WebLogin, LockoutFactoryPasswordChangeAndOperationRows) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  auto& db = c.db().admin();
  Browser b(c.web_port());
  // Five failures (the factory setting) lock the address; the right password then waits too.
  for (int left = 4; left >= 1; --left) {
    // The reply's arg counts the tries left, so failures one to four report 4, 3, 2 and 1 while
    // the status stays at 401.
    wtest::Reply r = b.Login("admin", "Nope-guess-9");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["error"], "bad_login");
    EXPECT_EQ(r.body["arg"], std::to_string(left));
  }
  // The fifth failure uses another user name and still meets the lock. Failures are therefore
  // counted by address: four as admin and one as nobody make five, and the reply that reaches the
  // limit is already 429.
  EXPECT_EQ(b.Login("nobody", "Nope-guess-9").status, 429);
  wtest::Reply locked = b.Login("admin", "sorbu");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body["arg"], "10");
  // Still 5 after six tries: one made during the lock is refused without being counted, so trying
  // again does not raise the number.
  EXPECT_EQ(db.Value("SELECT retry_times FROM t_login_error_record WHERE login_ip = '127.0.0.1'"), "5");
  // Ten minutes later (the record aged by as much) the address may try again.
  db.Exec("UPDATE t_login_error_record SET last_login_time = DATE_FORMAT(NOW() - INTERVAL 601 SECOND, '%Y-%m-%d %H:%i:%s')");
  wtest::Reply in = b.Login("ADMIN", "sorbu");  // names compare in lower case
  ASSERT_EQ(in.status, 200) << in.text;
  EXPECT_EQ(in.body["must_change"], true);
  for (const char* flag : {"HttpOnly", "Secure", "SameSite=Strict"})
    EXPECT_NE(in.set_cookie.find(flag), std::string::npos) << in.set_cookie;
  // A successful login removes the address's record. Without that, old failures would count
  // towards the next lock.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_login_error_record"), 0);

  // Nothing but the password change until the factory password is gone.
  EXPECT_EQ(b.Call("GET", "/api/rules/filerules").body["error"], "must_change");
  // The trailing false sends the request without the CSRF token. The password change is open to a
  // session that must change its password, but it still needs the token.
  EXPECT_EQ(b.Call("POST", "/api/password", {{"old", "sorbu"}, {"new", kAdminPassword}}, false).status, 403);
  // Length is checked before strength. The factory password as the new one is lower case only, yet
  // it is reported as password_short, while twelve equal letters pass the length check and fail as
  // password_weak.
  struct Case {
    const char *old_pw, *new_pw, *error;
  } cases[] = {{"Nope-guess-9", kAdminPassword, "wrong_password"}, {"sorbu", "short", "password_short"},
               {"sorbu", "aaaaaaaaaaaa", "password_weak"}, {"sorbu", "sorbu", "password_short"}};
  for (const Case& k : cases) {
    json e = b.Call("POST", "/api/password", {{"old", k.old_pw}, {"new", k.new_pw}}).body;
    EXPECT_EQ(e["error"], k.error) << k.new_pw;
    // The message belongs to the field that holds the fault.
    EXPECT_EQ(e["field"], std::string(k.error) == "wrong_password" ? "old" : "new") << k.new_pw;
  }
  // This change succeeds after four refused ones, so refusals leave both the session and the
  // stored password as they were. The next call shows the same session is unrestricted at once,
  // with no new login.
  ASSERT_EQ(b.Call("POST", "/api/password", {{"old", "sorbu"}, {"new", kAdminPassword}}).status, 200);
  EXPECT_EQ(b.Call("GET", "/api/rules/filerules").status, 200);
  std::string stored = db.Value("SELECT pwd FROM t_user_info WHERE user_id = '00000001'");
  // rfind with position 0 can only match at the start, so this is a prefix test: the column holds
  // an encoded Argon2id hash.
  EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u);

  // No password anywhere in the event log; every login and the change are there.
  for (const char* pw : {"sorbu", "Nope-guess-9", kAdminPassword, "aaaaaaaaaaaa"})
    EXPECT_EQ(db.Num(std::string("SELECT COUNT(*) FROM t_log_info WHERE log_content LIKE '%") + pw + "%'"), 0) << pw;
  // Six failures: four guesses as admin, one as nobody, and the right password refused during the
  // lock. Wrong old passwords given to the password change are not login rows.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE log_type = '2' AND oper_type = 1 AND oper_result = 0"), 6);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE log_type = '2' AND oper_type = 1 AND oper_result = 1"), 1);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE oper_type = 7 AND oper_result = 1 AND oper_ip = '127.0.0.1'"), 1);

  // The serial console's password reset brings the factory password back, and with it the change.
  SetZelConf(zel::Conf::Load(c.conf_path()));
  // The database functions run here in the test's own process, so the configuration must be set
  // before ConnectDb for them to reach this Console's private database.
  ASSERT_EQ(ConnectDb(), 0);
  // Success is 1 here but 0 for ConnectDb above, so the two results can't be checked the same way.
  ASSERT_EQ(SetDBAdminPwdtoFactory(1), 1);
  CloseMysql();
  Browser again(c.web_port());
  // The reset replaces the stored hash, so the password set earlier in the test fails. It is an
  // ordinary 401 and not a lock, since the earlier failures were cleared by the successful login.
  EXPECT_EQ(again.Login("admin", kAdminPassword).status, 401);
  wtest::Reply back = again.Login("admin", "sorbu");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body["must_change"], true);
}

TEST(WebSession, CookieTokenLogoutAndIdleTimeout) {
  // The text is added to the Console's configuration. Three seconds keeps the test short, but it
  // holds for the later session too: a pause of that length between the calls on s would end it
  // and turn the token checks into 401.
  Console c("session_idle_seconds = 3\n");
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  EXPECT_EQ(b.Call("GET", "/api/rules/filerules").status, 200);
  // Idle longer than allowed: the session is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  EXPECT_EQ(b.Call("GET", "/api/rules/filerules").status, 401);

  Browser s(c.web_port());
  EXPECT_EQ(s.Call("GET", "/api/rules/filerules").status, 401);
  // A change with a body and no session, then a login on the same connection.
  EXPECT_EQ(s.Call("PUT", "/api/rules/filerules/00000001", {{"filetypes", "exe"}}).body["error"], "no_session");
  // The refused PUT carried a body. If the server left it unread, its bytes would be taken for the
  // start of this next request, so a proper bad_login answer shows that the connection is still in
  // step.
  EXPECT_EQ(s.Login("admin", "not-it-at-all").body["error"], "bad_login");
  s.cookie = "0123";
  EXPECT_EQ(s.Call("GET", "/api/overview").status, 401);
  ASSERT_EQ(s.Login("admin", kAdminPassword).status, 200);
  // The session is valid and only the token is left out, so the error is bad_csrf and not
  // no_session. The last line of the test checks that no row was stored by this call.
  EXPECT_EQ(s.Call("POST", "/api/rules/segbans", {{"netseg1", 1}, {"netseg2", 2}}, false).body["error"], "bad_csrf");
  std::string real = s.csrf;
  // The false token has the real one's length, so the content is what gets it refused. The real
  // token is put back afterwards for the logout.
  s.csrf = std::string(real.size(), 'a');
  EXPECT_EQ(s.Call("POST", "/api/apply").body["error"], "bad_csrf");
  s.csrf = real;
  EXPECT_EQ(s.Call("POST", "/api/logout").status, 200);
  EXPECT_EQ(s.Call("GET", "/api/rules/filerules").status, 401);
  // A change without a session is told so in JSON, whatever its body (here none, not even a length).
  for (const char* path : {"/api/apply", "/api/rules/filerules", "/api/system/restart"}) {
    // The request is written by hand because it must carry no Content-Length, a header an HTTP
    // client library may add to a POST by itself.
    std::string raw = wtest::RawHttps(c.web_port(), std::string("POST ") + path +
                                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The session check has to come before any complaint about the body or its missing length,
    // otherwise the status would be another 4xx and the page could not tell that a login is
    // needed.
    EXPECT_EQ(raw.rfind("HTTP/1.1 401", 0), 0u) << path << "\n" << raw;
    EXPECT_NE(raw.find("{\"error\":\"no_session\"}"), std::string::npos) << path << "\n" << raw;
  }
  // What the server refuses by itself is JSON too.
  std::string unknown = wtest::RawHttps(c.web_port(), "GET /api/nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(unknown.find("{\"error\":\"not_found\"}"), std::string::npos) << unknown;
  EXPECT_EQ(c.db().admin().Num("SELECT COUNT(*) FROM t_netseg_forbid"), 0);
}

TEST(WebAccess, OnlyListedManagementTerminals) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  wtest::RawTls open(c.web_port());
  // This connection completes its handshake while the list is still empty, a state in which any
  // address is let in. It has to be opened before the insert below, because afterwards the same
  // call fails.
  ASSERT_TRUE(open.Handshake());
  // A list without this address: a new connection is closed before its TLS handshake.
  c.db().admin().Exec("INSERT INTO t_terminal_man_list (terminal_ip) VALUES ('192.168.0.10')");
  EXPECT_FALSE(wtest::RawTls(c.web_port()).Handshake());
  // Status 0 means there was no HTTP answer at all: the connection ended before TLS was set up, so
  // the server could not send even an error page.
  EXPECT_EQ(b.Call("GET", "/api/session").status, 0);
  EXPECT_EQ(Browser(c.web_port()).Login("admin", kAdminPassword).status, 0);
  // One opened before is refused request by request: a page for people, JSON for the API.
  for (const char* path : {"/", "/api/session", "/api/rules/filerules"}) {
    // There is no Connection: close header, so the one early connection carries all three
    // requests. A new one could not be opened at this point.
    ASSERT_TRUE(open.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string r = open.ReadReply();
    EXPECT_EQ(r.rfind("HTTP/1.1 403", 0), 0u) << path << "\n" << r;
    // The second character tells the paths apart: 'a' for /api/..., and the string's terminating
    // zero for "/", which gets the HTML page. The JSON text searched for stops before the closing
    // brace, so further members may follow.
    EXPECT_NE(r.find(path[1] == 'a' ? "{\"error\":\"not_manager\"" : "<p>not_manager</p>"), std::string::npos) << r;
  }
  // The list is changed straight in the database and takes effect without a restart. The session
  // of b still works, so being refused by address did not end it.
  c.db().admin().Exec("INSERT INTO t_terminal_man_list (terminal_ip) VALUES ('127.0.0.1')");
  EXPECT_EQ(b.Call("GET", "/api/rules/filerules").status, 200);
}

TEST(WebRules, EveryFieldCheckedAsTheEngineReadsIt) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  // The segment must exist before the cases run: they refer to it as 00000001, as 1 and by its
  // name, while 00000009 stays unknown.
  c.db().admin().Exec("INSERT INTO t_time_seg (seg_id, seg_name, starttime, endtime, remark) VALUES "
                      "('00000001', 'day', '08:00:00', '18:00:00', '')");
  // Each refused case is meant to carry one fault, so the field and the error in the answer are
  // unambiguous. Several sit right at a limit: 51 characters in a name, port 65536, interface 17,
  // sixteen ports in one list. Others differ from an accepted value only in form, such as tcp
  // against TCP or 8:00 against 08:00:00.
  struct Case {
    const char* table;
    json values;
    const char* field;   // nullptr: accepted
    const char* error;
  } cases[] = {
      {"filerules", {{"rulesname", "no exe"}, {"control_way", 1}, {"filetypes", "exe;bat"}, {"timesegs", "00000001"}}, nullptr, nullptr},
      {"filerules", {{"rulesname", "x"}, {"srcip_scopes", "192.168.0.300"}}, "srcip_scopes", "bad_scope"},
      {"filerules", {{"rulesname", "x"}, {"srcip_scopes", "192.168.0.9-3"}}, "srcip_scopes", "scope_reversed"},
      {"filerules", {{"rulesname", "x"}, {"destip_scopes", "192.168.1"}}, "destip_scopes", "bad_scope"},
      {"filerules", {{"rulesname", "x"}, {"filetypes", "exe;.bat"}}, "filetypes", "bad_filetype"},
      {"filerules", {{"rulesname", "x"}, {"filetypes", "averyverylongext"}}, "filetypes", "bad_filetype"},
      {"filerules", {{"rulesname", "x"}, {"timesegs", "00000009"}}, "timesegs", "unknown_timeseg"},
      {"filerules", {{"rulesname", "x"}, {"control_dir", 3}}, "control_dir", "out_of_range"},
      {"filerules", {{"rulesname", std::string(51, 'n')}}, "rulesname", "too_long"},
      {"filerules", {{"rulesname", "smile \xF0\x9F\x98\x80"}}, "rulesname", "not_gbk"},
      {"filerules", {{"rulesname", "price 10 \xE2\x82\xAC"}}, "rulesname", "not_gbk"},  // the euro sign, as the emoji
      {"timesegs", {{"seg_name", "x"}, {"starttime", "08:00:00"}, {"endtime", "18:00:00"}, {"remark", "\xE2\x82\xAC"}}, "remark", "not_gbk"},
      {"filerules", {{"rulesname", "x"}, {"owner", "me"}}, "owner", "unknown_field"},
      {"filerules", {{"control_way", 1}}, "rulesname", "required"},
      {"firewall", {{"rulesname", "ftp"}, {"protocol_type", "TCP"}, {"destports", "21;5001-5020"}}, nullptr, nullptr},
      {"firewall", {{"rulesname", "x"}, {"protocol_type", "tcp"}}, "protocol_type", "bad_protocol"},
      {"firewall", {{"rulesname", "x"}, {"destports", "70000"}}, "destports", "bad_port"},
      {"firewall", {{"rulesname", "x"}, {"destports", "30-20"}}, "destports", "bad_port"},
      {"firewall", {{"rulesname", "x"}, {"srcports", "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16"}}, "srcports", "too_many"},
      {"terminals", {{"ip", "192.168.0.10"}, {"mac", "00-1A-2B-3C-4D-5E"}, {"ifbind", 1}, {"ftp_port", 2121}}, nullptr, nullptr},
      {"terminals", {{"ip", "010.1.1.1"}}, "ip", "bad_address"},
      {"terminals", {{"ip", "192.168.0.11"}, {"mac", "00:1a:2b:3c:4d:5x"}}, "mac", "bad_mac"},
      {"terminals", {{"ip", "192.168.0.12"}, {"mac", "00:1A:2B:3C:4D:5F"}}, nullptr, nullptr},  // kept as 00-1a-2b-3c-4d-5f
      {"firewall", {{"rulesname", "day by number"}, {"timesegs", "1"}}, nullptr, nullptr},       // kept as 00000001
      {"firewall", {{"rulesname", "day by name"}, {"timesegs", "day"}}, nullptr, nullptr},
      {"terminals", {{"ip", "192.168.0.11"}, {"ftp_port", 65536}}, "ftp_port", "out_of_range"},
      {"segbans", {{"netseg1", 1}, {"netseg2", 1}}, "netseg2", "same_interface"},
      {"segbans", {{"netseg1", 1}, {"netseg2", 17}}, "netseg2", "out_of_range"},
      {"timesegs", {{"seg_name", "night"}, {"starttime", "18:00:00"}, {"endtime", "08:00:00"}}, "endtime", "time_reversed"},
      {"timesegs", {{"seg_name", "x"}, {"starttime", "8:00"}, {"endtime", "18:00:00"}}, "starttime", "bad_time"},
      {"logparam", {{"log_save_types", "0;1;7;8;9"}}, "log_save_types", "bad_number_list"},
      {"sysparam", {{"enable_man_lans", "1;2;x"}}, "enable_man_lans", "bad_number_list"},
      {"manterminals", {{"terminal_ip", "1.2.3.4.5"}}, "terminal_ip", "bad_address"},
  };
  // Counted rather than assumed to be zero, because the database already holds file rules when the
  // test starts.
  long rows_before = c.db().admin().Num("SELECT COUNT(*) FROM t_ftprules");
  for (const Case& k : cases) {
    wtest::Reply r = b.Call("POST", std::string("/api/rules/") + k.table, k.values);
    // An accepted case has no field to compare. Its row stays in the database, where the counts
    // and the stored forms are checked after the loop.
    if (!k.field) {
      EXPECT_EQ(r.status, 200) << k.table << " " << k.values.dump() << " " << r.text;
      continue;
    }
    EXPECT_EQ(r.status, 400) << k.values.dump();
    // The answer names the field and gives the reason in detail, so the page can put the message
    // at the right input.
    EXPECT_EQ(r.body["field"], k.field) << k.values.dump() << " " << r.text;
    EXPECT_EQ(r.body["detail"], k.error) << k.values.dump() << " " << r.text;
  }
  // Of the file rule cases just the first is accepted, so exactly one row is added. A larger
  // number would mean that a refused rule was stored anyway.
  EXPECT_EQ(c.db().admin().Num("SELECT COUNT(*) FROM t_ftprules"), rows_before + 1);
  EXPECT_EQ(c.db().admin().Value("SELECT mac FROM t_terminal_list WHERE ip = '192.168.0.12'"), "00-1a-2b-3c-4d-5f");
  // DISTINCT folds equal values together. The rules entered with "1" and with "day" must both be
  // stored as 00000001; had one kept its own form, the result would list two values separated by a
  // comma.
  EXPECT_EQ(c.db().admin().Value("SELECT GROUP_CONCAT(DISTINCT timesegs) FROM t_firewallrules WHERE rulesname LIKE 'day by%'"),
            "00000001");

  // Metacharacters and Chinese text are stored verbatim, as GBK.
  std::string name = "\xE4\xB8\xAD\xE6\x96\x87'; DROP TABLE t_ftprules; -- \\";  // 中文'; DROP ...
  wtest::Reply added = b.Call("POST", "/api/rules/filerules", {{"rulesname", name}, {"filetypes", "mxf"}});
  ASSERT_EQ(added.status, 200) << added.text;
  std::string key = added.body["key"];
  // HEX compares the stored bytes themselves, whatever the character set of the connection. D6D0
  // and CEC4 are the two Chinese characters in GBK, two bytes each where UTF-8 takes three; 273B20
  // is the quote, semicolon and blank, and the final 5C is the backslash.
  EXPECT_EQ(c.db().admin().Value("SELECT HEX(rulesname) FROM t_ftprules WHERE rulesid = '" + key + "'"),
            "D6D0CEC4273B2044524F50205441424C4520745F66747072756C65733B202D2D205C");
  bool listed = false;
  json rows = b.Call("GET", "/api/rules/filerules").body["rows"];
  // Reading back goes the other way, from GBK to UTF-8, so the name must equal the text that was
  // sent, quote and backslash included.
  for (const json& r : rows) listed = listed || (r["rulesid"] == key && r["rulesname"] == name);
  EXPECT_TRUE(listed);

  // Edit, switch off, delete; missing rows are told apart.
  EXPECT_EQ(b.Call("PUT", "/api/rules/filerules/" + key, {{"filetypes", "mxf;avi"}}).status, 200);
  EXPECT_EQ(b.Call("PUT", "/api/rules/filerules/" + key, {{"srcip_scopes", "a.b.c.d"}}).body["field"], "srcip_scopes");
  // The edit refused just before left the row alone: the file types saved by the first PUT are
  // still there.
  EXPECT_EQ(c.db().admin().Value("SELECT filetypes FROM t_ftprules WHERE rulesid = '" + key + "'"), "mxf;avi");
  EXPECT_EQ(b.Call("POST", "/api/rules/filerules/" + key + "/enable", {{"enabled", 0}}).status, 200);
  // The column has the opposite sense of the request: enabled 0 is stored as rules_forbid 1.
  EXPECT_EQ(c.db().admin().Value("SELECT rules_forbid FROM t_ftprules WHERE rulesid = '" + key + "'"), "1");
  EXPECT_EQ(b.Call("DELETE", "/api/rules/filerules/" + key).status, 200);
  // Deleting the same key twice tells success from absence, so a page working from an old list
  // learns that the row is gone.
  EXPECT_EQ(b.Call("DELETE", "/api/rules/filerules/" + key).status, 404);
  EXPECT_EQ(b.Call("GET", "/api/rules/nosuch").status, 404);
  // A time segment in use stays: the rule would otherwise hold at all hours.
  EXPECT_EQ(b.Call("DELETE", "/api/rules/timesegs/00000001").body["detail"], "timeseg_in_use");

  // One-row tables are edited in place.
  EXPECT_EQ(b.Call("PUT", "/api/rules/logparam/", {{"log_save_types", "0;1;7;8"}}).status, 200);
  EXPECT_EQ(c.db().admin().Value("SELECT log_save_types FROM t_log_param"), "0;1;7;8");

  // The engine's table holds 50 file rules; the 51st is refused, not silently dropped.
  for (int i = 0; i < 48; ++i)
    c.db().admin().Exec("INSERT INTO t_ftprules (rulesid, rulesname) VALUES ('9" + std::to_string(1000000 + i) + "', 'r')");
  // The filler rows went straight into the database under ids 91000000 to 91000047, well clear of
  // the low ids in use. The refusal therefore rests on the rows the table holds, not on a count of
  // what was added through the interface.
  EXPECT_EQ(b.Call("POST", "/api/rules/filerules", {{"rulesname", "full"}}).body["error"], "table_full");

  // Every change is an operation row.
  EXPECT_GE(c.db().admin().Num("SELECT COUNT(*) FROM t_log_info WHERE oper_type = 4 AND oper_result = 0"), 25);
  EXPECT_GE(c.db().admin().Num("SELECT COUNT(*) FROM t_log_info WHERE oper_type = 4 AND oper_result = 1"), 6);
}

// The operation rows of a change, in order, as one text (rows of a long change joined).
std::string OperText(ztest::AdminDb& db, const std::string& like) {
  // The caller passes the whole LIKE pattern with its own trailing %. Ordering by seq matters
  // because the parts of a long change only make sense in the order they were written; each row
  // ends in a newline, which the caller can split on.
  std::string all;
  for (const auto& row :
       db.Rows("SELECT log_content FROM t_log_info WHERE log_type = '2' AND log_content LIKE '" + like + "' ORDER BY seq"))
    all += row[0] + "\n";
  return all;
}

TEST(WebRules, AChangeSinceTheRowWasOpenedIsRefusedAndSavesHappenOnce) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  auto& db = c.db().admin();
  Browser a = c.Admin();
  ASSERT_EQ(a.Call("POST", "/api/users", {{"user_name", "second"}, {"password", "Second-admin-1"}}).status, 200);
  Browser b(c.web_port());
  ASSERT_EQ(b.Login("second", "Second-admin-1").status, 200);
  // The second user's password was chosen by admin, so the session may do nothing else until it is
  // changed. Without this step the edits made by b would fail with must_change.
  ASSERT_EQ(b.Call("POST", "/api/password", {{"old", "Second-admin-1"}, {"new", "Second-admin-2"}}).status, 200);

  // Both open the same rule; the second to save is told who came first and what is stored now.
  json rule = a.Call("GET", "/api/rules/filerules").body["rows"][0];
  ASSERT_EQ(rule["rulesid"], "00000001");
  // Both browsers work from this number. The save by b matches it and raises it to v + 1, so the
  // save by a, still carrying v, no longer matches and is refused.
  long long v = rule["row_version"];
  EXPECT_EQ(b.Call("PUT", "/api/rules/filerules/00000001", {{"filetypes", "mxf"}, {"row_version", v}}).status, 200);
  wtest::Reply late = a.Call("PUT", "/api/rules/filerules/00000001", {{"filetypes", "avi"}, {"row_version", v}});
  EXPECT_EQ(late.status, 409) << late.text;
  EXPECT_EQ(late.body["error"], "changed");
  EXPECT_EQ(late.body["arg"], "second");
  // The refusal carries the row as it is now, including its new version, so the page can show the
  // difference and save again without another request.
  EXPECT_EQ(late.body["current"]["filetypes"], "mxf");
  EXPECT_EQ(late.body["current"]["row_version"], v + 1);
  EXPECT_EQ(db.Value("SELECT filetypes FROM t_ftprules WHERE rulesid = '00000001'"), "mxf");
  EXPECT_EQ(db.Value("SELECT row_changed_by FROM t_ftprules WHERE rulesid = '00000001'"), "second");
  // Deleting, switching and one-row tables likewise; the current version goes through.
  EXPECT_EQ(a.Call("DELETE", "/api/rules/filerules/00000001?row_version=" + std::to_string(v)).status, 409);
  EXPECT_EQ(a.Call("POST", "/api/rules/filerules/00000001/enable", {{"enabled", 0}, {"row_version", v}}).status, 409);
  // For a one-row table rows is the object itself and not an array, so the version is read from it
  // directly.
  long long lv = a.Call("GET", "/api/rules/logparam").body["rows"]["row_version"];
  EXPECT_EQ(b.Call("PUT", "/api/rules/logparam/", {{"log_save_days", 20}, {"row_version", lv}}).status, 200);
  EXPECT_EQ(a.Call("PUT", "/api/rules/logparam/", {{"log_save_days", 30}, {"row_version", lv}}).status, 409);
  EXPECT_EQ(db.Value("SELECT log_save_days FROM t_log_param"), "20");
  // The current version is v + 1 and goes through. This also shows that the refused edit, delete
  // and switch did not raise it.
  EXPECT_EQ(a.Call("PUT", "/api/rules/filerules/00000001", {{"filetypes", "avi"}, {"row_version", v + 1}}).status, 200);

  // Every change's operation row holds the row before and after; a long change takes several rows.
  EXPECT_NE(OperText(db, "edit filerules 00000001%").find("filetypes: mpg;mpeg;mxf;avi;wav;tga -> mxf"), std::string::npos)
      << OperText(db, "edit filerules%");
  EXPECT_NE(OperText(db, "edit filerules 00000001%").find("refused: changed by second"), std::string::npos);
  EXPECT_NE(OperText(db, "edit logparam%").find("log_save_days: 10 -> 20"), std::string::npos);
  // Builds t100;t101;...;t159: sixty entries of four characters and 59 separators, 299 characters
  // in all, enough to make the operation text spill over into several rows.
  std::string many;
  for (int i = 0; i < 60; ++i) many += (i ? ";" : "") + std::string("t") + std::to_string(100 + i);
  ASSERT_EQ(a.Call("PUT", "/api/rules/filerules/00000002", {{"filetypes", many}}).status, 200);
  std::string parts = OperText(db, "edit filerules 00000002%");
  EXPECT_NE(parts.find("(1/"), std::string::npos) << parts;
  std::string joined;
  // Puts the split text together again. Each row carries a mark such as (1/3) followed by a colon
  // and a blank, and whatever comes after the first "): " is kept. This relies on the mark being
  // in every row and on the rows being cut without losing or adding a character.
  for (size_t i = 0, nl; (nl = parts.find('\n', i)) != std::string::npos; i = nl + 1) {
    std::string line = parts.substr(i, nl - i);
    joined += line.substr(line.find("): ") + 3);
  }
  EXPECT_NE(joined.find("filetypes: mpg;mpeg;mxf;avi;wav;tga -> " + many), std::string::npos) << joined;
  ASSERT_EQ(a.Call("POST", "/api/rules/timesegs", {{"seg_name", "day"}, {"starttime", "08:00:00"}, {"endtime", "18:00:00"}}).status, 200);
  EXPECT_NE(OperText(db, "add timesegs%").find("seg_name=day; starttime=08:00:00; endtime=18:00:00"), std::string::npos);

  // The same save sent three times at once (one key) makes one row and three equal answers.
  long before = db.Num("SELECT COUNT(*) FROM t_firewallrules");
  std::vector<std::thread> sends;
  std::vector<wtest::Reply> answers(3);
  // Three copies of a share one session and token, as several tabs would, while each thread has a
  // Browser to itself.
  std::vector<Browser> tabs(3, a);
  for (int i = 0; i < 3; ++i)
    sends.emplace_back([&, i] {
      // Each thread writes its own element. The vector has its full size before the first thread
      // starts, so no element moves, and no lock is needed. The last argument is the key that
      // marks the three requests as one save.
      answers[static_cast<size_t>(i)] = tabs[static_cast<size_t>(i)].Call("POST", "/api/rules/firewall", {{"rulesname", "once"}}, true,
                                                                            "0f1e2d3c-0000-4000-8000-000000000001");
    });
  // The answers may only be read after the joins; before that a thread could still be writing its
  // element.
  for (auto& t : sends) t.join();
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_firewallrules"), before + 1);
  for (const wtest::Reply& r : answers) {
    EXPECT_EQ(r.status, 200) << r.text;
    // The repeats are given the result of the first save. If they were refused instead, a page
    // that sent twice would show an error for a rule that was in fact stored.
    EXPECT_EQ(r.body["key"], answers[0].body["key"]);
  }
  // Another key is another save; another session's same key is its own.
  EXPECT_EQ(a.Call("POST", "/api/rules/firewall", {{"rulesname", "once"}}, true, "0f1e2d3c-0000-4000-8000-000000000002").status, 200);
  EXPECT_EQ(b.Call("POST", "/api/rules/firewall", {{"rulesname", "once"}}, true, "0f1e2d3c-0000-4000-8000-000000000001").status, 200);
  // Three rows in all: the one from the three equal sends, one for the second key, and one for the
  // other session. The key is therefore looked up together with the session and not by itself.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_firewallrules"), before + 3);
  EXPECT_EQ(a.Call("POST", "/api/rules/firewall", {{"rulesname", "x"}}, true, "not a key; drop").status, 400);
}

TEST(WebRoles, AnAuditorReadsAndExportsButChangesNothing) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  auto& db = c.db().admin();
  Browser a = c.Admin();
  // An unknown role is refused by name and not replaced by a default, so a typing error can't
  // create a user with rights nobody meant to give.
  EXPECT_EQ(a.Call("POST", "/api/users", {{"user_name", "boss"}, {"password", "Boss-pass-1"}, {"role", "king"}}).body["field"], "role");
  ASSERT_EQ(a.Call("POST", "/api/users", {{"user_name", "watcher"}, {"password", "Watch-er-2027"}, {"role", "auditor"}}).status, 200);
  json users = a.Call("GET", "/api/users").body["rows"];
  EXPECT_EQ(users[1]["role"], "auditor");
  EXPECT_EQ(users[1]["must_change"], true);
  Browser w(c.web_port());
  ASSERT_EQ(w.Login("watcher", "Watch-er-2027").status, 200);
  // The one change an auditor makes here: its own password. It has to be allowed, because admin
  // chose the first one and the session is restricted until that is replaced.
  ASSERT_EQ(w.Call("POST", "/api/password", {{"old", "Watch-er-2027"}, {"new", "Watch-er-2028"}}).status, 200);
  EXPECT_EQ(w.Call("GET", "/api/session").body["role"], "auditor");
  for (const char* path : {"/api/overview", "/api/rules/filerules", "/api/rules/hashes?q=a", "/api/logs/event", "/api/logs/packet.csv",
                           "/api/system", "/api/users", "/api/backup"})
    EXPECT_EQ(w.Call("GET", path).status, 200) << path;

  // Taken before the attempts, so the comparison afterwards does not depend on how many rows the
  // database started with.
  long rules = db.Num("SELECT COUNT(*) FROM t_ftprules"), users_n = db.Num("SELECT COUNT(*) FROM t_user_info");
  size_t frames = c.engine().Frames().size();
  // A null body stands for a request without one. The restore entry carries a real backup fetched
  // by admin, so nothing but the role can refuse it. The certificate entry has empty texts and
  // must still answer read_only, which shows that the role is checked before the content.
  struct Change {
    const char *method, *path;
    json body;
  } changes[] = {
      {"POST", "/api/rules/filerules", {{"rulesname", "x"}}},
      {"PUT", "/api/rules/filerules/00000001", {{"filetypes", "exe"}}},
      {"PUT", "/api/rules/logparam/", {{"log_save_days", 3}}},
      {"DELETE", "/api/rules/filerules/00000001", nullptr},
      {"POST", "/api/rules/filerules/00000001/enable", {{"enabled", 0}}},
      {"POST", "/api/rules/hashes", {{"sha256", std::string(64, 'a')}}},
      {"POST", "/api/apply", nullptr},
      {"POST", "/api/system/pause", {{"paused", 1}}},
      {"POST", "/api/system/restart", nullptr},
      {"POST", "/api/system/factory-reset", {{"confirm", "RESET"}}},
      {"POST", "/api/system/time", {{"time", "2027-01-01 00:00:00"}}},
      {"POST", "/api/system/ntp", {{"server", "192.168.1.1"}}},
      {"POST", "/api/system/routes", {{"action", "add"}, {"dst", "10.0.0.0"}, {"netmask", "255.0.0.0"}, {"gateway", "192.168.1.1"}, {"device", "eth1"}}},
      {"POST", "/api/system/interface", {{"name", "eth0"}, {"ip", "192.168.0.9"}, {"netmask", "255.255.255.0"}}},
      {"POST", "/api/users", {{"user_name", "mole"}, {"password", "Mole-pass-1"}}},
      {"DELETE", "/api/users/00000001", nullptr},
      {"POST", "/api/users/00000001/password", {{"password", "Taken-over-1"}}},
      {"POST", "/api/restore", a.Call("GET", "/api/backup").body},
      {"POST", "/api/system/certificate", {{"cert", ""}, {"key", ""}}},
  };
  for (const Change& k : changes) {
    wtest::Reply r = w.Call(k.method, k.path, k.body);
    EXPECT_EQ(r.status, 403) << k.method << " " << k.path << " " << r.text;
    EXPECT_EQ(r.body["error"], "read_only") << k.method << " " << k.path;
  }
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_ftprules"), rules);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_hash_rule"), 0);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_user_info"), users_n);
  EXPECT_EQ(db.Value("SELECT log_save_days FROM t_log_param"), "10");
  EXPECT_EQ(db.Value("SELECT pause_monitor FROM t_sys_param"), "0");
  // An apply, a pause or a restore that got through would have sent something to the engine, so
  // the frame count is compared as well as the tables.
  EXPECT_EQ(c.engine().Frames().size(), frames);
  // One row for each refused attempt, under the name of the user who tried. The expected number
  // comes from the size of the table above, so adding a case there keeps this in step.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE oper_user_name = 'watcher' AND oper_result = 0 AND "
                   "log_content LIKE 'refused for a read-only user%'"),
            static_cast<long>(std::size(changes)));
  EXPECT_EQ(Browser(c.web_port()).Login("admin", kAdminPassword).status, 200);  // its password held
}

TEST(WebRules, ApplySendsTheStoredRulesToTheEngine) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  ASSERT_EQ(b.Call("POST", "/api/rules/filerules",
                   {{"rulesname", "no exe"}, {"control_dir", 0}, {"control_way", 1}, {"filetypes", "exe"}})
                .status,
            200);
  size_t before = c.engine().Frames().size();
  wtest::Reply r = b.Call("POST", "/api/apply");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["reply"], "1");
  // The answer says what the engine got: the saved rows of each table it loads.
  json filerules;
  // Picks the entry by name, so the order of the tables in the answer does not matter. If there is
  // none, filerules stays null and the comparisons below fail.
  for (const json& a : r.body["applied"])
    if (a["table"] == "filerules") filerules = a;
  auto& stored = c.db().admin();
  EXPECT_EQ(filerules["rows"], stored.Num("SELECT COUNT(*) FROM t_ftprules")) << r.text;
  // loaded equals rows when the engine takes every stored rule. It counts switched-off rules too,
  // while enabled leaves them out.
  EXPECT_EQ(filerules["loaded"], filerules["rows"]);
  EXPECT_EQ(filerules["enabled"], stored.Num("SELECT COUNT(*) FROM t_ftprules WHERE rules_forbid = 0"));
  // The frames arrive at the engine's side on their own time, so the test waits until at least
  // five more are there before it looks through them.
  ASSERT_TRUE(c.engine().WaitFrames(before + 5));
  bool sent = false;
  for (const ChannelFrame& f : c.engine().Frames()) {
    if (f.payload.type != MSG_FILE_RULE) continue;
    FileRulesInfo rule;
    // The payload body is plain bytes. Copying it into the structure avoids reading it through a
    // pointer of another type, which alignment and aliasing rules forbid.
    std::memcpy(&rule, f.payload.body, sizeof rule);
    // The stored list "exe" reaches the engine as "exe;": each entry is closed by a semicolon, the
    // last one included.
    sent = sent || (std::string(rule.filetypes) == "exe;" && rule.control_way == 1);
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(c.db().admin().Num("SELECT COUNT(*) FROM t_log_info WHERE oper_type = 5 AND oper_result = 1"), 1);

  // Pause: stored and sent; resume likewise.
  before = c.engine().Frames().size();
  EXPECT_EQ(b.Call("POST", "/api/system/pause", {{"paused", 1}}).status, 200);
  // The wait must come before back() is read; otherwise the last frame could still be one from the
  // apply.
  ASSERT_TRUE(c.engine().WaitFrames(before + 1));
  EXPECT_EQ(c.engine().Frames().back().payload.type, MSG_PAUSE);
  EXPECT_EQ(c.db().admin().Value("SELECT pause_monitor FROM t_sys_param"), "1");
  EXPECT_EQ(b.Call("GET", "/api/overview").body["paused"], true);
  EXPECT_EQ(b.Call("POST", "/api/system/pause", {{"paused", 0}}).status, 200);
  EXPECT_EQ(c.db().admin().Value("SELECT pause_monitor FROM t_sys_param"), "0");
}

TEST(WebRules, TimeSegmentsAcrossMidnightWithWeekdaysReachTheEngineAsPairs) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  // Start after end is an error for an ordinary segment but means "past midnight" for seg_kind 1.
  // Equal times are refused even then, as the segment would be empty. Weekdays are refused without
  // seg_kind 1, and 8 is no weekday.
  struct Case {
    json row;
    const char *field, *error;
  } cases[] = {
      {{{"seg_name", "old night"}, {"starttime", "22:00:00"}, {"endtime", "06:00:00"}}, "endtime", "time_reversed"},
      {{{"seg_name", "empty"}, {"starttime", "22:00:00"}, {"endtime", "22:00:00"}, {"seg_kind", 1}}, "endtime", "time_empty"},
      {{{"seg_name", "days"}, {"starttime", "09:00:00"}, {"endtime", "18:00:00"}, {"weekdays", "1;2"}}, "weekdays", "weekdays_need_kind"},
      {{{"seg_name", "day 8"}, {"starttime", "09:00:00"}, {"endtime", "18:00:00"}, {"seg_kind", 1}, {"weekdays", "8"}}, "weekdays", ""},
  };
  for (const Case& k : cases) {
    wtest::Reply r = b.Call("POST", "/api/rules/timesegs", k.row);
    EXPECT_EQ(r.status, 400) << k.row.dump() << r.text;
    EXPECT_EQ(r.body["field"], k.field) << r.text;
    // An empty error text leaves the detail unchecked: for weekday 8 just the field is required to
    // be right.
    if (k.error[0]) {
      EXPECT_EQ(r.body["detail"], k.error) << r.text;
    }
  }
  wtest::Reply night = b.Call("POST", "/api/rules/timesegs",
                              {{"seg_name", "夜间"}, {"starttime", "22:00:00"}, {"endtime", "06:00:00"}, {"seg_kind", 1}});
  ASSERT_EQ(night.status, 200) << night.text;
  wtest::Reply office = b.Call("POST", "/api/rules/timesegs",
                               {{"seg_name", "工作日"}, {"starttime", "09:00:00"}, {"endtime", "18:00:00"}, {"seg_kind", 1},
                                {"weekdays", "1;2;3;4;5"}});
  ASSERT_EQ(office.status, 200) << office.text;
  json rows = b.Call("GET", "/api/rules/timesegs").body["rows"];
  json stored;
  // The row is looked up by the key returned when it was added, since the list also holds the
  // night segment.
  for (const json& r : rows)
    if (r["seg_id"] == office.body["key"]) stored = r;
  EXPECT_EQ(stored["seg_kind"], 1);
  EXPECT_EQ(stored["weekdays"], "1;2;3;4;5");
  std::string ids = night.body["key"].get<std::string>();
  // The file rule carries the key of the night segment. The engine gets no such key: the apply
  // replaces it with the times themselves, which the loop below looks for.
  ASSERT_EQ(b.Call("POST", "/api/rules/filerules", {{"rulesname", "nights"}, {"control_way", 1}, {"filetypes", "exe"}, {"timesegs", ids}}).status, 200);
  size_t before = c.engine().Frames().size();
  ASSERT_EQ(b.Call("POST", "/api/apply").status, 200);
  ASSERT_TRUE(c.engine().WaitFrames(before + 5));
  bool sent = false;
  for (const ChannelFrame& f : c.engine().Frames()) {
    if (f.payload.type != MSG_FILE_RULE) continue;
    FileRulesInfo rule;
    std::memcpy(&rule, f.payload.body, sizeof rule);
    // A segment across midnight becomes two pairs that each run forward: 22:00 to 06:00 is sent as
    // 22:00 to 24:00 and 00:00 to 06:00. A single pair with its start after its end would describe
    // no time at all to a reader that checks start <= now < end.
    sent = sent || std::string(rule.timesegs) == "22:00:00-24:00:00;00:00:00-06:00:00;";
  }
  EXPECT_TRUE(sent);
}

// The hash list: a digest in either case is stored once in lower case, with
// who added it; it is searched, edited with the row versions, logged before
// and after, and an apply sends it to the engine as a binary digest.
TEST(WebRules, HashListRoundTripsAndReachesTheEngine) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  auto& db = c.db().admin();
  Browser a = c.Admin();
  // The same 64-digit digest in both cases, six letters and 58 zeros. It is entered in upper case,
  // so that a copy in lower case must be found as a duplicate and the stored form must be the
  // lower one.
  const std::string upper = "ABCDEF" + std::string(58, '0'), lower = "abcdef" + std::string(58, '0');
  wtest::Reply added = a.Call("POST", "/api/rules/hashes", {{"sha256", upper}, {"hash_action", 0}, {"comment", "known bad"}});
  ASSERT_EQ(added.status, 200) << added.text;
  const std::string key = added.body["key"];
  // After the duplicate come a digest one digit short, one with a letter outside hex, an action
  // beyond the range, and a comment that GBK can't hold. The row count after the loop shows that
  // none of them was stored.
  struct Bad {
    json body;
    const char *field, *error;
  } bad[] = {
      {{{"sha256", lower}}, "sha256", "duplicate"},
      {{{"sha256", std::string(63, 'a')}}, "sha256", "bad_sha256"},
      {{{"sha256", std::string(64, 'g')}}, "sha256", "bad_sha256"},
      {{{"sha256", std::string(64, '1')}, {"hash_action", 2}}, "hash_action", "out_of_range"},
      {{{"sha256", std::string(64, '1')}, {"comment", "\xF0\x9F\x98\x80"}}, "comment", "not_gbk"},
  };
  for (const Bad& b : bad) {
    wtest::Reply r = a.Call("POST", "/api/rules/hashes", b.body);
    EXPECT_EQ(r.status, 400) << b.body.dump() << r.text;
    EXPECT_EQ(r.body["field"], b.field) << b.body.dump();
    EXPECT_EQ(r.body["detail"], b.error) << b.body.dump();
  }
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_hash_rule"), 1);
  // The search ignores case: ABCD finds the digest stored as abcdef...
  json rows = a.Call("GET", "/api/rules/hashes?q=ABCD").body["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["sha256"], lower);
  EXPECT_EQ(rows[0]["added_by"], "admin");
  EXPECT_NE(rows[0]["added_at"], "");
  EXPECT_EQ(a.Call("GET", "/api/rules/hashes?q=bad").body["rows"].size(), 1u);  // the comment
  EXPECT_EQ(a.Call("GET", "/api/rules/hashes?q=%25").body["rows"].size(), 0u);  // a wildcard is a character
  long long v = rows[0]["row_version"];
  // A version ahead of the stored one is refused just like an old one. The number must be equal,
  // not merely at least as high.
  EXPECT_EQ(a.Call("PUT", "/api/rules/hashes/" + key, {{"comment", "sample 7"}, {"row_version", v + 1}}).status, 409);
  EXPECT_EQ(a.Call("PUT", "/api/rules/hashes/" + key, {{"comment", "sample 7"}, {"row_version", v}}).status, 200);
  EXPECT_NE(OperText(db, "edit hashes " + key + "%").find("comment: known bad -> sample 7"), std::string::npos);
  EXPECT_NE(OperText(db, "add hashes%").find("sha256=" + lower), std::string::npos);

  size_t before = c.engine().Frames().size();
  ASSERT_EQ(a.Call("POST", "/api/apply").status, 200);
  ASSERT_TRUE(c.engine().WaitFrames(before + 5));
  int lists = 0;
  // One copy is taken after the wait and walked by index from before, so frames sent ahead of this
  // apply are left out and the list can't change during the loop.
  const std::vector<ChannelFrame> frames = c.engine().Frames();
  for (size_t i = before; i < frames.size(); ++i) {
    const ChannelFrame& f = frames[i];
    if (f.payload.type != MSG_HASH_LIST) continue;
    HashListHeader head;
    std::memcpy(&head, f.payload.body, sizeof head);
    // Hash list frames for other lists are passed over. An entry saved with hash_action 0 belongs
    // to the deny list, and exactly one such frame is expected.
    if (head.list != HASH_LIST_DENY) continue;
    ++lists;
    ASSERT_EQ(f.payload.count, 1);
    // The digest follows the header directly, two hex digits to a byte: abcdef... starts with
    // 0xab, 0xcd, 0xef, so the third byte is at offset 2.
    EXPECT_EQ(f.payload.body[sizeof head], 0xab);
    EXPECT_EQ(f.payload.body[sizeof head + 2], 0xef);
  }
  EXPECT_EQ(lists, 1);
  // The edit above raised the version by one, so the delete has to carry v + 1.
  EXPECT_EQ(a.Call("DELETE", "/api/rules/hashes/" + key + "?row_version=" + std::to_string(v + 1)).status, 200);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_hash_rule"), 0);
}

TEST(WebRules, ApplyWithoutDaemonSaysSo) {
  // The false starts the Console without the daemon, while the web server and the database still
  // run.
  Console c("", false);
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  wtest::Reply r = b.Call("POST", "/api/apply");
  // 502 says that the web server itself works but could not reach the process behind it. The
  // overview must still answer in this state and report the missing parts as false.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "daemon_unreachable");
  json o = b.Call("GET", "/api/overview").body;
  EXPECT_EQ(o["daemon"], false);
  EXPECT_EQ(o["engine"], false);  // no pid file
  EXPECT_EQ(o["counters_available"], false);
  // A failed apply leaves an operation row as well, with result 0.
  EXPECT_EQ(c.db().admin().Num("SELECT COUNT(*) FROM t_log_info WHERE oper_type = 5 AND oper_result = 0"), 1);
}

TEST(WebLogs, FiltersPagesAndCsv) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  auto& db = c.db().admin();
  std::string values;
  for (int i = 0; i < 120; ++i) {
    char row[200];
    std::snprintf(row, sizeof row, "%s('192.168.0.%d', %d, '192.168.1.20', 21, 'FTP/TCP', 60, %d, %d, '2026-01-01 10:%02d:%02d')",
                  i ? "," : "", 10 + i % 3, 40000 + i, i % 4 == 0, i % 4 == 0 ? 7 : 0, i / 60, i % 60);
    values += row;
  }
  db.Exec("INSERT INTO t_datapacketlog (srcip, srcport, dstip, dstport, packet_type, packet_size, action, stopreason, time)"
          " VALUES " + values);
  db.Exec("INSERT INTO t_log_info (log_type, log_content, ftp_src_ip, ftp_dst_ip, ftp_file_name, ftp_action,"
          " log_datetime) VALUES ('7', '1', '192.168.0.10', '192.168.1.20', '=cmd|calc.exe', 1, '2026-01-01 10:00:00'),"
          " ('7', '', '192.168.0.10', '192.168.1.20', 'news_50%.mxf', 0, '2026-01-01 10:00:01')");

  json p1 = b.Call("GET", "/api/logs/packet").body;
  ASSERT_EQ(p1["rows"].size(), 50u);
  // Newest first: the last row written, i = 119, has port 40119. A request without a limit gives
  // 50 rows.
  EXPECT_EQ(p1["rows"][0]["srcport"], "40119");
  long long next = p1["next_before"];
  // next_before is where the following page begins. Of 120 rows 50 have been shown, so the
  // remaining 70 fit into a limit of 100, and next_before 0 says that nothing is left.
  json p3 = b.Call("GET", "/api/logs/packet?before=" + std::to_string(next) + "&limit=100").body;
  EXPECT_EQ(p3["rows"].size(), 70u);
  EXPECT_EQ(p3["next_before"], 0);

  json dropped = b.Call("GET", "/api/logs/packet?action=1&reason=7&src=192.168.0.10&limit=500").body;
  for (const json& r : dropped["rows"]) {
    EXPECT_EQ(r["action"], "1");
    EXPECT_EQ(r["srcip"], "192.168.0.10");
  }
  // The loop above would also pass with no rows at all, so the count is needed. The filters are
  // combined: i must be a multiple of 12, which gives 0, 12, ... 108.
  EXPECT_EQ(dropped["rows"].size(), 10u);  // i % 4 == 0 and i % 3 == 0
  json ranged = b.Call("GET", "/api/logs/packet?from=2026-01-01%2010:01:00&to=2026-01-01%2010:01:09").body;
  // Both ends belong to the range: 10:01:00 to 10:01:09 are rows 60 to 69, ten in all.
  EXPECT_EQ(ranged["rows"].size(), 10u);

  // A filter that can't be understood is refused by name. Ignoring it would return rows the user
  // believes to be filtered.
  struct Bad {
    const char *query, *field;
  } bad[] = {{"src=192.168.0.300", "src"}, {"from=yesterday", "from"}, {"limit=5000", "limit"},
             {"action=x", "action"}, {"before=-1", "before"}};
  for (const Bad& k : bad) {
    wtest::Reply r = b.Call("GET", std::string("/api/logs/packet?") + k.query);
    EXPECT_EQ(r.status, 400) << k.query;
    EXPECT_EQ(r.body["field"], k.field) << k.query;
  }

  // The file name filter takes % and _ literally.
  json pct = b.Call("GET", "/api/logs/event?file=50%25").body;
  ASSERT_EQ(pct["rows"].size(), 1u);
  EXPECT_EQ(pct["rows"][0]["ftp_file_name"], "news_50%.mxf");

  wtest::Reply csv = b.Call("GET", "/api/logs/event.csv?log_type=7");
  EXPECT_EQ(csv.status, 200);
  EXPECT_NE(csv.text.find("seq,log_datetime,log_type"), std::string::npos);
  // A name from the network does not become a spreadsheet formula.
  EXPECT_NE(csv.text.find(",\"'=cmd|calc.exe\","), std::string::npos) << csv.text;
  // The counterpart of the check above: the name must not also appear in a cell that begins with
  // the equals sign.
  EXPECT_EQ(csv.text.find(",=cmd"), std::string::npos);
}

// The file hash columns in the event log: shown, NULL as empty, searchable by
// the whole hash in either case; anything else than 64 hex digits is refused
// before it reaches the database.
TEST(WebLogs, FileHashShownAndSearched) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  auto& db = c.db().admin();
  const std::string a(64, 'a'), e(64, 'e');
  db.Exec("INSERT INTO t_log_info (log_type, ftp_file_name, ftp_action, log_datetime, sha256, file_size, whole) VALUES"
          " ('7', 'a.mxf', 0, '2026-01-01 10:00:00', '" + a + "', 20016, 1),"
          " ('7', 'b.exe', 1, '2026-01-01 10:00:01', '" + e + "', 4096, 0),"
          " ('7', 'c.mxf', 0, '2026-01-01 10:00:02', NULL, NULL, NULL)");
  // Newest first, so the rows come in the order c.mxf, b.exe, a.mxf. Numbers arrive as text, and a
  // NULL hash as an empty string.
  json all = b.Call("GET", "/api/logs/event?log_type=7").body;
  ASSERT_EQ(all["rows"].size(), 3u);
  EXPECT_EQ(all["rows"][0]["sha256"], "");
  EXPECT_EQ(all["rows"][2]["sha256"], a);
  EXPECT_EQ(all["rows"][2]["file_size"], "20016");
  EXPECT_EQ(all["rows"][2]["whole"], "1");
  EXPECT_EQ(all["rows"][1]["whole"], "0");

  // A well-formed hash that no row has is a successful search with no rows, while a malformed one
  // is an error. One digit too few, one too many and a single letter outside hex are refused, as
  // are an encoded % and a quote followed by SQL.
  struct Search {
    std::string sha256;
    int status;
    std::vector<std::string> names;  // rows found, newest first
  } searches[] = {
      {a, 200, {"a.mxf"}},
      {std::string(64, 'E'), 200, {"b.exe"}},
      {std::string(64, '0'), 200, {}},
      {a.substr(1), 400, {}},
      {a + "a", 400, {}},
      {std::string(63, 'a') + "g", 400, {}},
      {std::string(62, 'a') + "%25", 400, {}},
      {std::string(60, 'a') + "'%20OR%201=1", 400, {}},
  };
  for (const Search& s : searches) {
    wtest::Reply r = b.Call("GET", "/api/logs/event?sha256=" + s.sha256);
    EXPECT_EQ(r.status, s.status) << s.sha256;
    if (s.status != 200) {
      EXPECT_EQ(r.body["field"], "sha256") << s.sha256;
      continue;
    }
    std::vector<std::string> names;
    for (const json& row : r.body["rows"]) names.push_back(row["ftp_file_name"]);
    EXPECT_EQ(names, s.names) << s.sha256;
  }
  wtest::Reply csv = b.Call("GET", "/api/logs/event.csv?sha256=" + a);
  EXPECT_NE(csv.text.find(",sha256,file_size,whole,signature\r\n"), std::string::npos) << csv.text;
  // The last comma before the line end belongs to the empty signature column, so a NULL there
  // still keeps its place in the row.
  EXPECT_NE(csv.text.find("," + a + ",20016,1,\r\n"), std::string::npos) << csv.text;
}

TEST(WebSystem, UsersRoutesTimeAndFactoryReset) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  json sys = b.Call("GET", "/api/system").body;
  EXPECT_TRUE(sys["interfaces"].is_array());
  EXPECT_EQ(b.Call("POST", "/api/system/routes", {{"action", "add"}, {"dst", "10.0.0.0"}, {"netmask", "255.0.0.0"},
                                                  {"gateway", "192.168.1.1"}, {"device", "eth1"}}).status, 200);
  // The route just added is the first in the list, so the listing reflects a change without a
  // restart.
  EXPECT_EQ(b.Call("GET", "/api/system").body["routes"][0]["dst"], "10.0.0.0");
  EXPECT_EQ(b.Call("POST", "/api/system/routes", {{"action", "add"}, {"dst", "10.0.0.0"}, {"netmask", "255.0.255.0"},
                                                  {"gateway", "192.168.1.1"}, {"device", "eth1"}}).body["error"], "bad_netmask");
  EXPECT_EQ(b.Call("POST", "/api/system/routes", {{"action", "add"}, {"dst", "10.0.0.0"}, {"netmask", "255.0.0.0"},
                                                  {"gateway", "192.168.1.1"}, {"device", "eth1; reboot"}}).body["error"], "bad_device");
  EXPECT_EQ(b.Call("POST", "/api/system/time", {{"time", "2026-13-01 00:00:00"}}).body["error"], "bad_datetime");
  EXPECT_EQ(b.Call("POST", "/api/system/ntp", {{"server", "pool.example; reboot"}}).body["error"], "bad_address");
  EXPECT_EQ(b.Call("POST", "/api/system/interface", {{"name", "eth0"}, {"ip", "192.168.0.300"}, {"netmask", "255.255.255.0"}})
                .body["field"], "ip");
  EXPECT_EQ(b.Call("POST", "/api/system/interface", {{"name", "../eth0"}, {"ip", "192.168.0.9"}, {"netmask", "255.255.255.0"}})
                .body["field"], "name");

  // Users: a second one, its password set by admin, never in the clear.
  wtest::Reply u = b.Call("POST", "/api/users", {{"user_name", "Operator"}, {"password", "Op-secret-1"}});
  ASSERT_EQ(u.status, 200) << u.text;
  // The first entry differs from the stored user just in the case of one letter: Operator and
  // operator are the same name. The others carry one fault each, and the answer must name the
  // field that holds it.
  struct BadUser {
    const char *name, *password, *error, *field;
  } bad_users[] = {{"operator", "Op-secret-1", "user_exists", "user_name"},
                   {"", "Op-secret-1", "required", "user_name"},
                   {"smile\xF0\x9F\x98\x80", "Op-secret-1", "not_gbk", "user_name"},
                   {"newbie", "short", "password_short", "password"},
                   {"newbie", "onlylowercase", "password_weak", "password"}};
  for (const BadUser& k : bad_users) {
    json e = b.Call("POST", "/api/users", {{"user_name", k.name}, {"password", k.password}}).body;
    EXPECT_EQ(e["error"], k.error) << k.name << " " << k.password;
    EXPECT_EQ(e["field"], k.field) << k.name << " " << k.password;
  }
  // The key returned when the user was added addresses the user in the password reset below.
  std::string id = u.body["key"];
  Browser op(c.web_port());
  wtest::Reply opin = op.Login("operator", "Op-secret-1");
  EXPECT_EQ(opin.status, 200);
  EXPECT_EQ(opin.body["must_change"], true);  // a password somebody else chose is changed first
  EXPECT_EQ(op.Call("GET", "/api/overview").body["error"], "must_change");
  ASSERT_EQ(op.Call("POST", "/api/password", {{"old", "Op-secret-1"}, {"new", "Op-secret-9"}}).status, 200);
  EXPECT_EQ(op.Call("GET", "/api/overview").status, 200);
  EXPECT_EQ(b.Call("POST", "/api/users/" + id + "/password", {{"password", "Op-secret-2"}}).status, 200);
  // A password set by somebody else ends the sessions opened with the old one, so whoever was
  // logged in must know the new password to go on.
  EXPECT_EQ(op.Call("GET", "/api/overview").status, 401);  // its sessions ended
  wtest::Reply reset_in = op.Login("operator", "Op-secret-2");
  EXPECT_EQ(reset_in.body["must_change"], true);  // set by admin: changed at the next login
  EXPECT_EQ(b.Call("DELETE", "/api/users/00000001").body["error"], "user_protected");
  EXPECT_EQ(c.db().admin().Num("SELECT COUNT(*) FROM t_user_info WHERE pwd LIKE 'Op-secret%'"), 0);

  // Factory reset: only with the confirmation; afterwards everybody logs in with the factory password.
  EXPECT_EQ(b.Call("POST", "/api/system/factory-reset", {{"confirm", "yes"}}).body["error"], "confirm_needed");
  // The refused reset changed nothing: admin and operator are both still there.
  EXPECT_EQ(c.db().admin().Num("SELECT COUNT(*) FROM t_user_info"), 2);
  wtest::Reply reset = b.Call("POST", "/api/system/factory-reset", {{"confirm", "RESET"}});
  EXPECT_EQ(reset.status, 200) << reset.text;
  // The reset also ends the session that asked for it, so the next call of b is refused and a new
  // login is needed.
  EXPECT_EQ(b.Call("GET", "/api/overview").status, 401);
  Browser again(c.web_port());
  wtest::Reply in = again.Login("admin", "sorbu");
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body["must_change"], true);
}

}  // namespace

namespace {

// The overview reads zel_usock's Prometheus text when there is an endpoint;
// here a small HTTP server stands in for it.
// Every table as the pages list it, without what changes with each write.
json AllRules(Browser& b) {
  json all = json::object();
  // The list of tables comes from the server, so a new table enters the comparison without a
  // change here.
  for (const json& t : b.Call("GET", "/api/tables").body) {
    json rows = b.Call("GET", "/api/rules/" + t["name"].get<std::string>()).body["rows"];
    // These members differ after a restore even when the settings are the same, and would make
    // equal tables look different. Erasing a key that a row lacks does nothing, so the lambda
    // serves tables of either kind.
    auto strip = [](json& r) {
      for (const char* k : {"row_version", "changed_by", "loaded"}) r.erase(k);
    };
    if (rows.is_array())
      for (json& r : rows) strip(r);
    else strip(rows);
    all[t["name"].get<std::string>()] = rows;
  }
  return all;
}

TEST(WebSystem, BackupRestoresEveryTableAndABadFileChangesNothing) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  auto& db = c.db().admin();
  wtest::Reply seg = b.Call("POST", "/api/rules/timesegs", {{"seg_name", "工作时间"}, {"starttime", "09:00:00"}, {"endtime", "18:00:00"}});
  ASSERT_EQ(seg.status, 200) << seg.text;
  std::string seg_id = seg.body["key"];
  // This rule refers to the segment by its key. A restore must bring back both with the same key,
  // or the rule would point at nothing.
  ASSERT_EQ(b.Call("POST", "/api/rules/filerules", {{"rulesname", "白天不许exe"}, {"control_way", 1}, {"filetypes", "exe"}, {"timesegs", seg_id}}).status, 200);
  ASSERT_EQ(b.Call("POST", "/api/rules/terminals", {{"host_name", "pc1"}, {"ip", "192.168.0.10"}, {"mac", "00:1a:2b:3c:4d:5e"}, {"ifbind", 1}}).status, 200);
  ASSERT_EQ(b.Call("POST", "/api/rules/segbans", {{"netseg1", 1}, {"netseg2", 2}}).status, 200);
  ASSERT_EQ(b.Call("PUT", "/api/rules/logparam/", {{"log_save_days", 30}}).status, 200);
  // Taken before the backup and compared after the restore, so it stands for the state the file
  // must reproduce.
  json saved = AllRules(b);

  wtest::Reply backup = b.Call("GET", "/api/backup");
  ASSERT_EQ(backup.status, 200) << backup.text;
  const json& doc = backup.body;
  EXPECT_EQ(doc["format"], "zel-config-backup");
  EXPECT_EQ(doc["format_version"], 1);
  EXPECT_EQ(doc["schema_version"], db.Value("SELECT version FROM t_version"));
  for (const auto& [name, rows] : saved.items()) EXPECT_TRUE(doc["tables"].contains(name)) << name;
  EXPECT_EQ(backup.text.find("pwd"), std::string::npos);  // no user rows, no password hashes

  // Changes after the backup, in every kind of table.
  ASSERT_EQ(b.Call("DELETE", "/api/rules/filerules/00000003").status, 200);
  ASSERT_EQ(b.Call("POST", "/api/rules/firewall", {{"rulesname", "later"}, {"protocol_type", "TCP"}}).status, 200);
  ASSERT_EQ(b.Call("PUT", "/api/rules/logparam/", {{"log_save_days", 7}}).status, 200);
  ASSERT_EQ(b.Call("PUT", "/api/rules/sysparam/", {{"login_max_retrytimes", 9}}).status, 200);
  json changed = AllRules(b);
  // Guards the comparison at the end: if the changes had had no effect, the restore would seem to
  // work without doing anything.
  ASSERT_NE(changed, saved);
  // The highest segment version before the restore. Restored rows must lie above it, so that a
  // number an editor still holds from earlier can't match again.
  long versions_before = db.Num("SELECT MAX(row_version) FROM t_time_seg");

  // Bad files: refused naming table, row and field, nothing changed, nothing sent.
  auto with = [&](const std::function<void(json&)>& edit) {
    // Each bad file is a fresh copy of the good one with a single edit, so the first error
    // reported belongs to that edit.
    json d = doc;
    edit(d);
    return d;
  };
  // row counts from 1, and 0 means that the fault is not in a row; an empty table name means it
  // concerns the file as a whole. A one-row table reports row 1. The missing segment is still in
  // the database, yet rule 3 is refused: references are checked against the file, since the
  // restore replaces the stored segments.
  struct Bad {
    const char* what;
    json file;
    const char *table, *field, *error;
    long row;
  } bad[] = {
      {"another format", with([](json& d) { d["format"] = "other"; }), "", "format", "bad_backup", 0},
      {"a later format version", with([](json& d) { d["format_version"] = 2; }), "", "format_version", "backup_format_version", 0},
      {"a newer schema", with([](json& d) { d["schema_version"] = "9.99"; }), "", "schema_version", "backup_newer", 0},
      {"a table missing", with([](json& d) { d["tables"].erase("sysparam"); }), "sysparam", "", "missing_table", 0},
      {"a table unknown", with([](json& d) { d["tables"]["nosuch"] = json::array(); }), "nosuch", "", "unknown_table", 0},
      {"a bad scope in row 2", with([](json& d) { d["tables"]["filerules"][1]["srcip_scopes"] = "1.2.3"; }), "filerules", "srcip_scopes", "bad_scope", 2},
      {"a segment the file lacks", with([&](json& d) { d["tables"]["timesegs"] = json::array(); }), "filerules", "timesegs", "unknown_timeseg", 3},
      {"a key twice", with([](json& d) { d["tables"]["filerules"][1]["rulesid"] = "00000001"; }), "filerules", "rulesid", "duplicate_key", 2},
      {"an unknown column", with([](json& d) { d["tables"]["terminals"][0]["owner"] = "x"; }), "terminals", "owner", "unknown_field", 1},
      {"an emoji", with([](json& d) { d["tables"]["terminals"][0]["host_name"] = "\xF0\x9F\x98\x80"; }), "terminals", "host_name", "not_gbk", 1},
      {"a value out of range", with([](json& d) { d["tables"]["logparam"]["log_save_days"] = 0; }), "logparam", "log_save_days", "out_of_range", 1},
  };
  size_t frames = c.engine().Frames().size();
  for (const Bad& k : bad) {
    wtest::Reply r = b.Call("POST", "/api/restore", k.file);
    EXPECT_EQ(r.status, 400) << k.what << " " << r.text;
    EXPECT_EQ(r.body["error"], "invalid_backup") << k.what;
    const json& e = r.body["errors"][0];
    EXPECT_EQ(e["table"], k.table) << k.what << " " << r.text;
    EXPECT_EQ(e["field"], k.field) << k.what << " " << r.text;
    EXPECT_EQ(e["error"], k.error) << k.what << " " << r.text;
    EXPECT_EQ(e["row"], k.row) << k.what << " " << r.text;
  }
  EXPECT_EQ(b.Call("POST", "/api/restore", json::array()).status, 400);  // not even an object
  // The whole file is checked before anything is written. A file with one bad row must not leave
  // the tables before it already replaced.
  EXPECT_EQ(AllRules(b), changed);
  EXPECT_EQ(c.engine().Frames().size(), frames);

  // The backup itself: every table as it was saved, one refresh, one operation row.
  wtest::Reply r = b.Call("POST", "/api/restore", doc);
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["applied"], true);
  EXPECT_EQ(AllRules(b), saved);
  ASSERT_TRUE(c.engine().WaitFrames(frames + 1));
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE oper_result = 1 AND log_content LIKE 'configuration restored (%'"), 1);
  EXPECT_EQ(db.Value("SELECT pause_monitor FROM t_sys_param"), "0");  // not in the file, kept
  // An editor who opened a row before the restore is refused, not obeyed.
  EXPECT_GT(db.Num("SELECT MIN(row_version) FROM t_time_seg"), versions_before);
  // The key is back, but its version has moved past the one sent here, so this edit gets 409 and
  // the restored row stays as the file has it.
  EXPECT_EQ(b.Call("PUT", "/api/rules/timesegs/" + seg_id, {{"remark", "x"}, {"row_version", versions_before}}).status, 409);
}

TEST(WebSystem, AnOwnCertificateIsCheckedThenServedWithoutARestart) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  Browser b = c.Admin();
  auto& db = c.db().admin();
  json shown = b.Call("GET", "/api/system").body["certificate"];
  EXPECT_NE(shown["subject"].get<std::string>().find("zel-gateway"), std::string::npos) << shown.dump();
  // Looks at the certificate a new TLS connection is shown, while the check above reads what the
  // console reports. The two could differ if the files were replaced but not taken into use.
  EXPECT_NE(wtest::PresentedSubject(c.web_port()).find("zel-gateway"), std::string::npos);

  // The two numbers are the validity limits in seconds from now: from a minute ago to thirty days
  // ahead. Starting slightly in the past keeps the pair valid at once.
  wtest::PemPair own = wtest::MakePair("rsa2048", -60, 30 * 86400, "gw.example.test");
  wtest::Reply r = b.Call("POST", "/api/system/certificate", {{"cert", own.cert}, {"key", own.key}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["certificate"]["key"], "RSA 2048");
  // The next connection gets it; the session opened before goes on.
  EXPECT_NE(wtest::PresentedSubject(c.web_port()).find("gw.example.test"), std::string::npos);
  EXPECT_EQ(b.Call("GET", "/api/session").status, 200);

  // Valid from two hours ago until one hour ago, so the certificate and its key belong together
  // and only the date is wrong.
  wtest::PemPair expired = wtest::MakePair("ec256", -7200, -3600, "expired.test");
  // The mismatched key is well formed and of the same type as the certificate's, so just the
  // comparison of the two can refuse it. That fault is reported at the certificate field, a
  // missing key at the key field.
  struct Bad {
    const char* what;
    std::string cert, key;
    const char *error, *field;
  } bad[] = {
      {"a key of another pair", own.cert, wtest::Mismatched(own, "rsa2048").key, "key_mismatch", "cert"},
      {"an expired certificate", expired.cert, expired.key, "cert_expired", "cert"},
      {"no key", own.cert, "", "key_unreadable", "key"},
  };
  for (const Bad& k : bad) {
    wtest::Reply x = b.Call("POST", "/api/system/certificate", {{"cert", k.cert}, {"key", k.key}});
    EXPECT_EQ(x.status, 400) << k.what << " " << x.text;
    EXPECT_EQ(x.body["error"], k.error) << k.what;
    EXPECT_EQ(x.body["field"], k.field) << k.what;
    // The pair installed before stays, in the files and on the wire.
    EXPECT_NE(wtest::PresentedSubject(c.web_port()).find("gw.example.test"), std::string::npos) << k.what;
  }
  EXPECT_NE(b.Call("GET", "/api/system").body["certificate"]["subject"].get<std::string>().find("gw.example.test"),
            std::string::npos);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE oper_result = 1 AND log_content LIKE 'install certificate%'"), 1);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE oper_result = 0 AND log_content LIKE 'install certificate%refused%'"),
            static_cast<long>(std::size(bad)));
  // Refused and accepted installs are both logged, and neither may carry the key's text into a log
  // that other users can read and export.
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE log_content LIKE '%PRIVATE KEY%'"), 0);
}

TEST(WebOverview, CountersFromTheMetricsEndpoint) {
  httplib::Server metrics;
  metrics.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("# TYPE zel_engine_packets_judged_total counter\nzel_engine_packets_judged_total 42\n"
                    "zel_engine_packets_dropped_total{reason=\"5\"} 3\nprocess_cpu_seconds_total 1.5\n"
                    "zel_engine_packets_dropped_total{code=\"7\",reason=\"file type\"} 5\n"
                    "zel_engine_file_decisions_total{protocol=\"FTP\",action=\"refused\",code=\"1\",reason=\"file type\"} 40\n",
                    "text/plain; version=0.0.4");
  });
  // The port is bound before the serving thread starts and before the Console is configured,
  // because the number is chosen by the system and has to go into metrics_url.
  int port = metrics.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { metrics.listen_after_bind(); });
  // Joined on every way out, a failed assertion included.
  struct Joiner {
    httplib::Server& server;
    std::thread& thread;
    // Declared after the thread, so it is destroyed first. A std::thread that is destroyed while
    // still joinable ends the program, and without the stop the join would wait forever. The
    // joinable check is needed because the test joins the thread itself on the normal way out.
    ~Joiner() {
      server.stop();
      if (thread.joinable()) thread.join();
    }
  } joiner{metrics, serve};
  {
    Console c("metrics_url = http://127.0.0.1:" + std::to_string(port) + "/metrics\n");
    ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
    Browser b = c.Admin();
    json o = b.Call("GET", "/api/overview").body;
    EXPECT_EQ(o["daemon"], true);
    EXPECT_EQ(o["counters_available"], true);
    // Four of the five samples start with zel_; process_cpu_seconds_total is left out. Samples of
    // the same name with different labels stay separate entries, in the order of the text.
    ASSERT_EQ(o["counters"].size(), 4u) << o.dump();  // only zel_* counters
    EXPECT_EQ(o["counters"][0]["name"], "zel_engine_packets_judged_total");
    EXPECT_EQ(o["counters"][0]["value"], 42);
    EXPECT_EQ(o["counters"][1]["labels"]["reason"], "5");
    // The answers first: what the engine counted and what the log holds, told apart.
    EXPECT_EQ(o["engine_counts"]["packets_judged"], 42);
    // Summed over the label sets: 3 with reason 5 and 5 with code 7. The larger of the two makes
    // code 7 the top reason below.
    EXPECT_EQ(o["engine_counts"]["packets_dropped"], 8);
    EXPECT_EQ(o["engine_counts"]["files_refused"], 40);
    EXPECT_EQ(o["engine_counts"]["top_packet_reasons"][0]["code"], "7");
    // The time is taken from the database, so the rows fall into the last day by the same clock
    // that stamps them, whatever the zone of the test process.
    std::string now = c.db().admin().Value("SELECT DATE_FORMAT(NOW(), '%Y-%m-%d %H:%i:%s')");
    for (int i = 0; i < 9; ++i)
      c.db().admin().Exec("INSERT INTO t_log_info (log_type, log_content, ftp_src_ip, ftp_action, log_datetime) VALUES ('7', '" +
                          std::string(i < 7 ? "1" : "2") + "', '192.168.0." + std::to_string(i < 5 ? 10 : 11) + "', 1, '" + now + "')");
    c.db().admin().Exec("INSERT INTO t_log_info (log_type, log_content, ftp_action, log_datetime) VALUES "
                        "('7', '', 0, '" + now + "'), ('7', '1', 1, '2020-01-01 00:00:00')");
    o = b.Call("GET", "/api/overview").body;
    EXPECT_EQ(o["logged"]["files_refused"], 9) << o.dump();  // the row of 2020 is older than a day
    EXPECT_EQ(o["logged"]["files_passed"], 1);
    EXPECT_EQ(o["logged"]["top_file_reasons"][0]["code"], "1");
    EXPECT_EQ(o["logged"]["top_file_reasons"][0]["n"], "7");
    EXPECT_EQ(o["logged"]["top_hosts"][0]["ip"], "192.168.0.10");
    EXPECT_FALSE(o["zone"].get<std::string>().empty());
    // Stopped here while the Console still runs, to see the overview without its metrics source.
    // The join makes sure the server has ended before the next request is made.
    metrics.stop();
    serve.join();
    // Gone: the engine state still shows, the counters are unavailable.
    o = b.Call("GET", "/api/overview").body;
    EXPECT_EQ(o["counters_available"], false);
    EXPECT_EQ(o["daemon"], true);
  }
}

}  // namespace
