// Failed logins per user name and in all, on a clock the test moves.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "login_limits.h"

namespace {

using web::LoginLimitRules;
using web::LoginLimits;

TEST(LoginLimits, FiveFailuresWithinTheWindowLockTheNameAlone) {
  LoginLimits l;
  LoginLimitRules r;  // 5 within 15 minutes lock for 10
  const time_t t0 = 1'000'000;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l.Failed("admin", "pw", r, t0 + i * 200), 4 - i);
  EXPECT_EQ(l.NameLocked("admin", "pw", r, t0 + 800), 0);
  EXPECT_EQ(l.Failed("admin", "pw", r, t0 + 899), 0);
  EXPECT_EQ(l.NameLocked("admin", "pw", r, t0 + 899), 600);
  EXPECT_EQ(l.NameLocked("clerk", "pw", r, t0 + 899), 0);
  EXPECT_EQ(l.NameLocked("admin", "pw", r, t0 + 899 + 599), 1);
  EXPECT_EQ(l.NameLocked("admin", "pw", r, t0 + 899 + 600), 0);
  // Afterwards it counts afresh.
  EXPECT_EQ(l.Failed("admin", "pw", r, t0 + 1600), 4);
}

TEST(LoginLimits, OldFailuresAndASuccessAreForgotten) {
  LoginLimits l;
  LoginLimitRules r;
  const time_t t0 = 1'000'000;
  for (int i = 0; i < 4; ++i) l.Failed("admin", "pw", r, t0);
  EXPECT_EQ(l.Failed("admin", "pw", r, t0 + 900), 4);  // the four are 15 minutes old
  for (int i = 0; i < 3; ++i) l.Failed("clerk", "pw", r, t0);
  l.Succeeded("clerk");
  EXPECT_EQ(l.Failed("clerk", "pw", r, t0 + 1), 4);
  // A lock set under longer rules ends as the present ones say.
  for (int i = 0; i < 5; ++i) l.Failed("boss", "pw", r, t0);
  r.name_lock_s = 60;
  EXPECT_EQ(l.NameLocked("boss", "pw", r, t0 + 1), 60);
  // A password set since (a reset at the gateway) ends the lock and the count.
  EXPECT_EQ(l.NameLocked("boss", "reset", r, t0 + 2), 0);
  EXPECT_EQ(l.NameLocked("boss", "reset", r, t0 + 2), 0);
  for (int i = 0; i < 4; ++i) l.Failed("clerk", "pw", r, t0 + 2);
  EXPECT_EQ(l.Failed("clerk", "changed", r, t0 + 3), 4);
}

TEST(LoginLimits, FailuresInAllMakeEveryLoginWait) {
  LoginLimits l;
  LoginLimitRules r;  // 30 a minute
  const time_t t0 = 1'000'000;
  for (int i = 0; i < 29; ++i) l.Failed("name" + std::to_string(i), "", r, t0 + i);
  EXPECT_EQ(l.Throttled(r, t0 + 29), 0);
  l.Failed("one more", "", r, t0 + 29);
  EXPECT_EQ(l.Throttled(r, t0 + 29), 31);  // until the first failure is a minute old
  EXPECT_EQ(l.Throttled(r, t0 + 59), 1);
  EXPECT_EQ(l.Throttled(r, t0 + 60), 0);
}

TEST(LoginLimits, FailuresFromManyThreadsAllCount) {
  LoginLimits l;
  LoginLimitRules r;
  r.total_failures = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&l, &r, t] {
      for (int i = 0; i < 100; ++i) l.Failed("n" + std::to_string(t) + "_" + std::to_string(i % 7), "", r, 1000);
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(l.Throttled(r, 1000), 0);
  EXPECT_GT(l.NameLocked("n0_0", "", r, 1000), 0);
}

}  // namespace
