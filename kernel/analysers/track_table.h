// Intrusive lists and hash indexes for the analysers' tracking records.
//
// A record embeds one TrackLink per list it is on, so linking and unlinking
// never allocate (the packet path must not) and removal is O(1). Index buckets
// are lists too, appended at the tail: walking a bucket visits its records in
// creation order, which keeps "the first record in creation order" answers
// while the cost per lookup stays independent of the table size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kernel_to_usr.h"
#include "rules_check_uk.h"

template <class Node>
struct TrackLink {
  Node* prev = nullptr;
  Node* next = nullptr;
  bool linked = false;
};

// Doubly linked list threaded through Node::*L; owns nothing.
template <class Node, TrackLink<Node> Node::*L>
class TrackList {
 public:
  Node* head() const { return head_; }
  Node* tail() const { return tail_; }
  int count() const { return count_; }
  static Node* next(const Node* n) { return (n->*L).next; }
  static bool linked(const Node* n) { return (n->*L).linked; }

  void push_back(Node* n) {
    TrackLink<Node>& l = n->*L;
    l.prev = tail_;
    l.next = nullptr;
    l.linked = true;
    if (tail_) (tail_->*L).next = n; else head_ = n;
    tail_ = n;
    ++count_;
  }
  void erase(Node* n) {
    TrackLink<Node>& l = n->*L;
    if (!l.linked) return;
    if (l.prev) (l.prev->*L).next = l.next; else head_ = l.next;
    if (l.next) (l.next->*L).prev = l.prev; else tail_ = l.prev;
    l = TrackLink<Node>{};
    --count_;
  }
  void move_to_back(Node* n) {
    if (tail_ == n) return;
    erase(n);
    push_back(n);
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  int count_ = 0;
};

// Fixed bucket array of TrackLists; the caller hashes the key and keeps the
// bucket number in the record so erase needs no key.
template <class Node, TrackLink<Node> Node::*L, int Bits>
class TrackIndex {
 public:
  static constexpr uint32_t kBuckets = 1u << Bits;
  static uint32_t bucket_of(uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    return static_cast<uint32_t>(hash) & (kBuckets - 1);
  }
  Node* first(uint32_t bucket) const { return buckets_[bucket].head(); }
  static Node* next(const Node* n) { return (n->*L).next; }
  void insert(uint32_t bucket, Node* n) { buckets_[bucket].push_back(n); }
  void erase(uint32_t bucket, Node* n) { buckets_[bucket].erase(n); }

 private:
  std::unique_ptr<TrackList<Node, L>[]> buckets_{new TrackList<Node, L>[kBuckets]};
};

// Stale-record sweep over a list kept in order of last activity (every touch
// moves the record to the back). While the clock never runs backwards the
// times along the list never decrease, so the records within `timeout` of now
// form one run in the middle and only the two ends need looking at. A touch
// that sets an earlier time than the back's breaks that order; the sweep then
// walks the whole list once and trusts the ends again when it finds the order
// restored. `time_of` gives a record's time, `remove` unlinks and frees it.
template <class List, class Node, class TimeOf, class Remove>
void SweepStale(List& lru, bool& unordered, int64_t now, int64_t timeout, TimeOf time_of,
                Remove remove) {
  auto stale = [&](const Node* n) { return std::llabs(now - time_of(n)) >= timeout; };
  if (!unordered) {
    while (lru.head() && stale(lru.head())) remove(lru.head());
    while (lru.tail() && stale(lru.tail())) remove(lru.tail());
    return;
  }
  bool ordered = true;
  const Node* prev = nullptr;
  for (Node* n = lru.head(); n;) {
    Node* after = List::next(n);
    if (stale(n)) {
      remove(n);
    } else {
      if (prev && time_of(prev) > time_of(n)) ordered = false;
      prev = n;
    }
    n = after;
  }
  unordered = !ordered;
}

// Moves n to the back of the activity list; the caller has just set its time
// to `now`. Notes when that breaks the list's time order.
template <class List, class Node, class TimeOf>
void TouchRecord(List& lru, bool& unordered, Node* n, int64_t now, TimeOf time_of) {
  lru.erase(n);
  if (lru.tail() && time_of(lru.tail()) > now) unordered = true;
  lru.push_back(n);
}

// Records taken out of the lists while the table lock is held are freed here,
// after the lock is released (allocation and release stay outside the lock).
template <class Node>
class Graveyard {
 public:
  Graveyard() = default;
  Graveyard(const Graveyard&) = delete;
  Graveyard& operator=(const Graveyard&) = delete;
  ~Graveyard() { release(); }
  void bury(std::unique_ptr<Node> n) {
    n->dead_next = std::move(head_);
    head_ = std::move(n);
  }
  void release() {
    while (head_) head_ = std::move(head_->dead_next);
  }
  void swap(Graveyard& other) { head_.swap(other.head_); }

 private:
  std::unique_ptr<Node> head_;
};

// One record kind's spare and graveyard, owned by the table and used with its
// lock held: the spare is allocated with the lock released, so that creating
// a record under the lock never allocates.
template <class Node>
struct SpareRecords {
  std::unique_ptr<Node> spare;
  Graveyard<Node> dead;
  // A fresh (value-initialised) record for the table: the spare, or one
  // allocated now when none was made ready; null when memory is short.
  Node* take() {
    std::unique_ptr<Node> fresh = std::move(spare);
    if (!fresh) fresh.reset(new (std::nothrow) Node);
    if (!fresh) return nullptr;
    *fresh = Node{};
    return fresh.release();
  }
};

// Holds an analyser's table lock for one entry point: a spare of every record
// kind is there once it is taken, and what was removed under it is freed once
// it is released.
template <class... Recs>
class TableEntryLock {
 public:
  TableEntryLock(std::shared_mutex& mu, bool prepare, SpareRecords<Recs>&... spares)
      : spares_(spares...), lock_(mu) {
    if (prepare) Refill();
  }
  // Also between two messages of one payload: a used spare is replaced, the
  // allocation made with the lock released.
  void Refill() { Refill(std::index_sequence_for<Recs...>{}); }
  ~TableEntryLock() {
    std::tuple<Graveyard<Recs>...> removed;
    Swap(removed, std::index_sequence_for<Recs...>{});
    lock_.unlock();
  }
  TableEntryLock(const TableEntryLock&) = delete;
  TableEntryLock& operator=(const TableEntryLock&) = delete;

 private:
  template <size_t... I>
  void Refill(std::index_sequence<I...>) {
    const bool missing[] = {!std::get<I>(spares_).spare...};
    if (!(missing[I] || ...)) return;
    lock_.unlock();
    // (Frees what an earlier refill left over, with the lock released too.)
    (std::get<I>(extra_).reset(missing[I] ? new (std::nothrow) Recs : nullptr), ...);
    lock_.lock();
    // Another entry point may have refilled meanwhile: an unused one waits
    // for the release.
    ((std::get<I>(spares_).spare ? void() : void(std::get<I>(spares_).spare = std::move(std::get<I>(extra_)))), ...);
  }
  template <size_t... I>
  void Swap(std::tuple<Graveyard<Recs>...>& to, std::index_sequence<I...>) {
    (std::get<I>(spares_).dead.swap(std::get<I>(to)), ...);
  }

  std::tuple<SpareRecords<Recs>&...> spares_;
  // Spares allocated but not needed; freed after the lock is released.
  std::tuple<std::unique_ptr<Recs>...> extra_;
  std::unique_lock<std::shared_mutex> lock_;
};

// The file rules and monitor settings of one rule store snapshot.
inline FileRulesView AnalyserRules(const RuleStore& s) {
  return FileRulesView{s.g_FileRulesInfos, s.g_nFileRulesCnt, &s.g_OtherMonitorParam};
}
