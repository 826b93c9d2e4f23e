// The console under hostile clients, over real loopback sockets: slow
// clients, addresses that may not manage, oversized headers, old TLS suites.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "web_fixture.h"

namespace {

using wtest::Browser;
using wtest::Console;
using wtest::RawTls;

TEST(WebFlood, SlowClientsOfOneAddressHoldNoWorkerOfAnother) {
  ::signal(SIGPIPE, SIG_IGN);
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  // More slow clients than workers (8), from one address: a header line at a time.
  std::vector<std::unique_ptr<RawTls>> slow;
  int admitted = 0;
  for (int i = 0; i < 24; ++i) {
    auto t = std::make_unique<RawTls>(c.web_port(), "127.0.0.2");
    if (!t->Handshake() || !t->Send("GET /api/session HTTP/1.1\r\n")) continue;
    ++admitted;
    slow.push_back(std::move(t));
  }
  EXPECT_EQ(admitted, 16);  // the rest of that address is closed at accept
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; round < 40 && !done; ++round) {
      for (auto& t : slow) t->Send("X-Slow: " + std::to_string(round) + "\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += Browser(c.web_port()).Call("GET", "/api/session").status == 401;
  done = true;
  trickle.join();
  EXPECT_EQ(answered, 20);
  // The slow ones are answered too once their request is whole.
  int slow_answered = 0;
  for (auto& t : slow) {
    t->Send("\r\n");
    slow_answered += t->ReadReply().rfind("HTTP/1.1 401", 0) == 0;
  }
  EXPECT_EQ(slow_answered, admitted);

  // Once the management terminals are listed, another address gets no TLS at all.
  c.db().admin().Exec("INSERT INTO t_terminal_man_list (terminal_ip) VALUES ('127.0.0.1')");
  EXPECT_FALSE(RawTls(c.web_port(), "127.0.0.9").Handshake());
  EXPECT_EQ(Browser(c.web_port()).Call("GET", "/api/session").status, 401);
}

TEST(WebFlood, AFewAddressesCannotHoldEveryConnection) {
  ::signal(SIGPIPE, SIG_IGN);
  Console c("max_connections = 40\n");
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  // Three addresses at their 16 each would be 48: more than there are.
  std::vector<std::unique_ptr<RawTls>> slow;
  for (int a = 2; a <= 4; ++a)
    for (int i = 0; i < 16; ++i) {
      auto t = std::make_unique<RawTls>(c.web_port(), "127.0.0." + std::to_string(a));
      if (t->Handshake() && t->Send("GET /api/session HTTP/1.1\r\n")) slow.push_back(std::move(t));
    }
  // The third gets in while another holds more than it (an older one of that
  // one gives way), until the three hold 14, 13 and 13: 46 let in.
  EXPECT_EQ(slow.size(), 46u);
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += Browser(c.web_port()).Call("GET", "/api/session").status == 401;
  EXPECT_EQ(answered, 20);
}

TEST(WebFlood, AWholeRequestHasItsDeadlineNotEachLine) {
  ::signal(SIGPIPE, SIG_IGN);
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  RawTls no_hello(c.web_port()), silent(c.web_port()), trickling(c.web_port());
  ASSERT_TRUE(silent.Handshake());
  ASSERT_TRUE(trickling.Handshake());
  std::atomic<bool> closed_no_hello{false}, closed_silent{false};
  std::thread a([&] { closed_no_hello = no_hello.WaitClosed(); });
  std::thread b([&] { closed_silent = silent.WaitClosed(); });
  // A line every half second would pass any per-line time-out; 60 of them never finish.
  int sent = 0;
  for (; sent < 60; ++sent) {
    if (!trickling.Send(sent == 0 ? "GET /api/session HTTP/1.1\r\n" : "X-Line: 1\r\n")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  a.join();
  b.join();
  EXPECT_TRUE(closed_no_hello);
  EXPECT_TRUE(closed_silent);
  EXPECT_LT(sent, 60);
  EXPECT_TRUE(trickling.WaitClosed());
}

TEST(WebFlood, HeaderLinesAndSizeAreBounded) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  auto headers = [](int n, size_t each) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-H" + std::to_string(i) + ": " + std::string(each, 'v') + "\r\n";
    return h;
  };
  struct Case {
    const char* what;
    std::string extra;
    const char* status;
  } cases[] = {
      {"100 header lines in all", headers(98, 8), "HTTP/1.1 401"},
      {"101 header lines", headers(99, 8), "HTTP/1.1 431"},
      {"5000 header lines", headers(5000, 8), "HTTP/1.1 431"},
      {"one header of 20 KiB", headers(1, 20 * 1024), "HTTP/1.1 431"},
      {"15 KiB over 10 lines", headers(10, 1500), "HTTP/1.1 401"},
  };
  for (const Case& k : cases) {
    std::string reply = wtest::RawHttps(
        c.web_port(), "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k.extra + "Connection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind(k.status, 0), 0u) << k.what << "\n" << reply.substr(0, 200);
  }
}

TEST(WebLoginSpray, ANameSprayedFromManyAddressesLocksAndFailuresInAllWait) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  auto& db = c.db().admin();
  {
    Browser admin = c.Admin();
    ASSERT_EQ(admin.Call("POST", "/api/users", {{"user_name", "clerk"}, {"password", "Clerk-pass-2027"}}).status, 200);
  }
  const int port = c.web_port();
  auto from = [](int block, int n) { return "127.0." + std::to_string(block) + "." + std::to_string(n); };
  // One wrong password from each of five addresses: the fifth locks the name.
  for (int i = 1; i <= 5; ++i) {
    wtest::Reply r = wtest::LoginFrom(port, from(1, i), "admin", "Wrong-guess-1");
    EXPECT_EQ(r.status, i < 5 ? 401 : 429) << i << r.text;
    EXPECT_EQ(r.body["error"], i < 5 ? "bad_login" : "locked") << i;
  }
  EXPECT_EQ(db.Value("SELECT MAX(retry_times) FROM t_login_error_record"), "1");  // no address is locked
  // The right password, from a new address and in another case, is refused as a locked address is.
  wtest::Reply right = wtest::LoginFrom(port, from(1, 50), "ADMIN", wtest::kAdminPassword);
  EXPECT_EQ(right.status, 429) << right.text;
  EXPECT_EQ(right.body["error"], "locked");
  EXPECT_EQ(right.body["arg"], "10");
  // Another user, from an address without failures, still logs in.
  EXPECT_EQ(wtest::LoginFrom(port, from(1, 60), "clerk", "Clerk-pass-2027").status, 200);
  // A password reset at the gateway (the factory password stored again) ends the name's lock.
  db.Exec("UPDATE t_user_info SET pwd = 'sorbu' WHERE user_id = '00000001'");
  wtest::Reply reset = wtest::LoginFrom(port, from(1, 70), "admin", "sorbu");
  EXPECT_EQ(reset.status, 200) << reset.text;
  EXPECT_EQ(reset.body["must_change"], true);

  // Failures in all: 25 more names and addresses, none locked by itself, make 30 in the minute.
  int refused = 0;
  for (int i = 0; i < 25; ++i)
    refused += wtest::LoginFrom(port, from(2, i + 1), "guess" + std::to_string(i), "Wrong-guess-1").status == 401;
  EXPECT_EQ(refused, 25);
  for (const char* user : {"guess99", "clerk"}) {
    wtest::Reply busy = wtest::LoginFrom(port, from(3, 1), user, "Clerk-pass-2027");
    EXPECT_EQ(busy.status, 429) << user << busy.text;
    EXPECT_EQ(busy.body["error"], "login_busy") << user;
    int wait = std::stoi(busy.body.value("arg", "0"));
    EXPECT_TRUE(wait >= 1 && wait <= 60) << wait;
  }
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE log_content = 'login refused: user name locked'"), 2);
  EXPECT_EQ(db.Num("SELECT COUNT(*) FROM t_log_info WHERE log_content = 'login refused: too many failed logins in all'"), 2);
}

// What openssl's client makes of a handshake offering only these TLS 1.2 suites.
bool Tls12Handshake(int port, const std::string& suites) {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -tls1_2 -cipher '" + suites +
                    "' </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  return rc == 0 && out.find("Cipher is " + suites.substr(0, suites.find(':'))) != std::string::npos;
}

TEST(WebFlood, Tls12OffersOnlyForwardSecretAeadSuites) {
  Console c;
  ASSERT_TRUE(c.ok()) << c.Log("web.out") << c.Log("usock.out");
  struct Case {
    const char* suites;
    bool accepted;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},      // CBC with SHA-1
      {"ECDHE-ECDSA-AES256-SHA384", false},   // CBC
      {"AES128-GCM-SHA256", false},           // no forward secrecy
  };
  for (const Case& k : cases) EXPECT_EQ(Tls12Handshake(c.web_port(), k.suites), k.accepted) << k.suites;
}

}  // namespace
