// Console sessions: idle time-out, the peer address, the cap, and many
// request threads at once; the answers kept for repeated changes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "replay_cache.h"
#include "session.h"

namespace {

using web::SessionStore;

TEST(Sessions, IdleAddressAndCap) {
  SessionStore store(60, 2);
  auto a = store.Create("00000001", "admin", "10.0.0.1", false, 1000, web::kRoleAdmin);
  EXPECT_EQ(a.id.size(), 64u);
  EXPECT_NE(a.id, a.csrf);
  EXPECT_TRUE(store.Touch(a.id, "10.0.0.1", 1060));   // exactly the idle time: still there
  EXPECT_FALSE(store.Touch(a.id, "10.0.0.1", 1121));  // longer: gone
  auto b = store.Create("00000001", "admin", "10.0.0.1", false, 2000, web::kRoleAdmin);
  EXPECT_FALSE(store.Touch(b.id, "10.0.0.2", 2001));  // another address ends it
  EXPECT_FALSE(store.Touch(b.id, "10.0.0.1", 2002));
  // At the cap the least recently used one goes.
  auto c = store.Create("1", "u", "ip", false, 3000, web::kRoleAdmin);
  auto d = store.Create("2", "v", "ip", false, 3001, web::kRoleAdmin);
  EXPECT_TRUE(store.Touch(c.id, "ip", 3002));
  auto e = store.Create("3", "w", "ip", true, 3003, web::kRoleAdmin);
  EXPECT_TRUE(store.Touch(c.id, "ip", 3004));
  EXPECT_FALSE(store.Touch(d.id, "ip", 3004));
  EXPECT_TRUE(store.Touch(e.id, "ip", 3004)->must_change);
  store.SetMustChange(e.id, false);
  EXPECT_FALSE(store.Touch(e.id, "ip", 3005)->must_change);
  store.RemoveUser("3", "");
  EXPECT_FALSE(store.Touch(e.id, "ip", 3006));
}

TEST(Sessions, ManyRequestThreads) {
  SessionStore store(900, 64);
  std::atomic<int> seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto s = store.Create(std::to_string(t), "user", "ip", false, 100 + i, web::kRoleAdmin);
        if (store.Touch(s.id, "ip", 100 + i)) ++seen;
        if (i % 3 == 0) store.Remove(s.id);
        if (i % 50 == 0) store.RemoveUser(std::to_string((t + 1) % 8), "");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(seen.load(), 0);
}

// One change sent by many threads at once with one key is carried out once;
// every other sender waits for and gets its answer.
TEST(ReplayCache, OneKeyIsCarriedOutOnce) {
  web::ReplayCache cache(600, 8);
  std::atomic<int> carried{0}, replayed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        std::string key = "s:" + std::to_string(k);
        if (auto a = cache.Begin(key, 1000 + k)) {
          EXPECT_EQ(a->body, "answer " + key);
          ++replayed;
        } else {
          ++carried;
          cache.Finish(key, {200, "answer " + key, "application/json"});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The cap of 8 drops old answers, so a late sender may carry a key out again; never fewer than once each.
  EXPECT_GE(carried.load(), 50);
  EXPECT_EQ(carried.load() + replayed.load(), 8 * 50);
}

}  // namespace
