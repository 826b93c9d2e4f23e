// Batched verdicts against a model of the kernel's queue: every packet ends
// with its own decision, in order, and no batch covers a packet not yet judged.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "verdict_batch.h"

namespace {

// The kernel side: packets wait with their ids until a verdict removes them.
struct QueueModel final : VerdictSender {
  std::map<uint32_t, char> waiting;  // id -> decision the judge will make ('a', 'd', 'c')
  std::map<uint32_t, std::string> outcome;
  unsigned messages = 0;
  std::vector<std::string> problems;

  void Single(uint32_t id, bool accept) override {
    ++messages;
    auto it = waiting.find(id);
    if (it == waiting.end()) return problems.push_back("verdict for absent " + std::to_string(id));
    outcome[id] = accept ? "accept" : "drop";
    waiting.erase(it);
  }
  void AcceptChanged(uint32_t id, const unsigned char* data, uint32_t len) override {
    ++messages;
    auto it = waiting.find(id);
    if (it == waiting.end())
      return problems.push_back("changed verdict for absent " + std::to_string(id));
    outcome[id] = "accept changed " + std::string(reinterpret_cast<const char*>(data), len);
    waiting.erase(it);
  }
  void AcceptUpTo(uint32_t last_id) override {
    ++messages;
    for (auto it = waiting.begin(); it != waiting.end() && it->first <= last_id;) {
      if (it->second != 'a') problems.push_back("batch accepted " + std::to_string(it->first));
      outcome[it->first] = "accept";
      it = waiting.erase(it);
    }
  }
};

// Receives `decisions` in bursts of `burst` (the receive batch), judging each.
void Judge(QueueModel& q, const std::string& decisions, size_t burst) {
  VerdictBatch batch(&q);
  uint32_t id = 1;
  for (size_t at = 0; at < decisions.size(); at += burst) {
    size_t end = std::min(decisions.size(), at + burst);
    // The whole burst is queued before the first of it is judged.
    for (size_t i = at; i < end; ++i) q.waiting[static_cast<uint32_t>(id + i - at)] = decisions[i];
    for (size_t i = at; i < end; ++i, ++id) {
      if (decisions[i] == 'a') batch.Accept(id);
      if (decisions[i] == 'd') batch.Drop(id);
      if (decisions[i] == 'c')
        batch.AcceptChanged(id, reinterpret_cast<const unsigned char*>("XAUT"), 4);
    }
    batch.Flush();
    EXPECT_EQ(batch.Pending(), 0u);
  }
}

struct Case {
  const char* decisions;
  size_t burst;
  unsigned messages;
};

TEST(VerdictBatch, EveryPacketKeepsItsDecisionWithFewerMessages) {
  const Case cases[] = {
      {"aaaaaaaa", 8, 1},           // one run: one batch
      {"aaaaaaaa", 3, 3},           // one batch per receive
      {"a", 16, 1},                 // a lone accept is a plain verdict
      {"aaadaaa", 16, 3},           // a drop splits the run
      {"daaaad", 16, 3},            // drops at both ends
      {"dddd", 16, 4},              // drops are never batched
      {"aacaa", 16, 3},             // a changed packet goes alone
      {"adadadad", 16, 8},          // nothing to gain, nothing lost
      {"aaaaaaaaaaaaaaaaaad", 4, 6},
      {"cccc", 16, 4},              // changed packets are never batched
  };
  for (const Case& c : cases) {
    QueueModel q;
    Judge(q, c.decisions, c.burst);
    SCOPED_TRACE(c.decisions);
    EXPECT_TRUE(q.problems.empty()) << q.problems.front();
    EXPECT_TRUE(q.waiting.empty());
    EXPECT_EQ(q.messages, c.messages);
    std::string s = c.decisions;
    for (size_t i = 0; i < s.size(); ++i) {
      const char* want = s[i] == 'd'   ? "drop"
                         : s[i] == 'c' ? "accept changed XAUT"
                                       : "accept";
      EXPECT_EQ(q.outcome[static_cast<uint32_t>(i + 1)], want) << "packet " << i + 1;
    }
  }
}

// One batch per queue thread, as the engine runs them: nothing shared.
TEST(VerdictBatch, QueueThreadsBatchIndependently) {
  std::vector<QueueModel> queues(4);
  std::vector<std::thread> threads;
  for (auto& q : queues)
    threads.emplace_back([&q] {
      std::string d;
      for (int i = 0; i < 2000; ++i) d += (i % 37 == 0) ? 'd' : 'a';
      Judge(q, d, 16);
    });
  for (auto& t : threads) t.join();
  for (auto& q : queues) {
    EXPECT_TRUE(q.problems.empty());
    EXPECT_EQ(q.outcome.size(), 2000u);
  }
}

}  // namespace
