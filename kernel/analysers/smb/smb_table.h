// The transfer table of one SMB dialect, on the track-table template: records
// in creation order, in order of last activity (for the idle sweep), and in
// three hash indexes by the dialect's keys (the client and server plus the
// ids of the create, of the open file and of the pending read). A lookup walks
// one bucket and answers the first match in creation order, as a walk of the
// whole table would. A queue thread's own (SmbSessions), so nothing locks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <vector>

#include "smb_common.h"
#include "track_table.h"

// A table holds at most kSMBMaxFileData records: a bucket for each is plenty.
inline constexpr int kSMBIndexBits = 10;

// A dialect's record: its copyable fields (`Plain`, with `t`) and its places
// in the table.
template <class PlainFields>
struct SMBRecord : PlainFields {
  using Plain = PlainFields;
  uint64_t seq;
  TrackLink<SMBRecord> order, lru, by_create, by_fid, by_read;
  uint32_t create_bucket, fid_bucket, read_bucket;
};

// Rec: an SMBRecord.
template <class Rec>
class SMBTrackTable {
 public:
  using Order = TrackList<Rec, &Rec::order>;
  using Lru = TrackList<Rec, &Rec::lru>;
  using ByCreate = TrackIndex<Rec, &Rec::by_create, kSMBIndexBits>;
  using ByFid = TrackIndex<Rec, &Rec::by_fid, kSMBIndexBits>;
  using ByRead = TrackIndex<Rec, &Rec::by_read, kSMBIndexBits>;

  SMBTrackTable() = default;
  SMBTrackTable(const SMBTrackTable&) = delete;
  SMBTrackTable& operator=(const SMBTrackTable&) = delete;
  ~SMBTrackTable() { Clear(); }

  int count() const { return order_.count(); }
  // Records in every thread's table of this dialect, for the counters.
  static int TrackedEverywhere() { return tracked_.load(std::memory_order_relaxed); }

  // A fresh record for Insert; null when memory is short.
  static Rec* New() { return new (std::nothrow) Rec{}; }
  // Unlinks the record and frees it.
  void Remove(Rec* r) {
    Erase(r);
    delete r;
  }
  Rec* head() const { return order_.head(); }
  static Rec* next(const Rec* r) { return Order::next(r); }

  // Takes a new record (its keys set) into the lists and indexes.
  void Insert(Rec* r, uint64_t create_key, uint64_t fid_key, uint64_t read_key) {
    r->seq = next_seq_++;
    order_.push_back(r);
    TouchRecord(lru_, lru_unordered_, r, r->t.last_activity, ActivityOf);
    r->create_bucket = ByCreate::bucket_of(create_key);
    r->fid_bucket = ByFid::bucket_of(fid_key);
    r->read_bucket = ByRead::bucket_of(read_key);
    by_create_.insert(r->create_bucket, r);
    by_fid_.insert(r->fid_bucket, r);
    by_read_.insert(r->read_bucket, r);
    tracked_.fetch_add(1, std::memory_order_relaxed);
  }
  // After the record's file or read ids changed.
  void RekeyFid(Rec* r, uint64_t fid_key) {
    by_fid_.erase(r->fid_bucket, r);
    r->fid_bucket = ByFid::bucket_of(fid_key);
    by_fid_.insert(r->fid_bucket, r);
  }
  void RekeyRead(Rec* r, uint64_t read_key) {
    by_read_.erase(r->read_bucket, r);
    r->read_bucket = ByRead::bucket_of(read_key);
    by_read_.insert(r->read_bucket, r);
  }
  // Unlinks the record; the caller frees it.
  void Erase(Rec* r) {
    if (Order::linked(r)) tracked_.fetch_sub(1, std::memory_order_relaxed);
    order_.erase(r);
    lru_.erase(r);
    by_create_.erase(r->create_bucket, r);
    by_fid_.erase(r->fid_bucket, r);
    by_read_.erase(r->read_bucket, r);
  }
  void Touch(Rec* r, int64_t now) {
    r->t.last_activity = SMBClockLow(now);
    TouchRecord(lru_, lru_unordered_, r, r->t.last_activity, ActivityOf);
  }
  // Calls remove(r) for every record idle 600 s or more (IfSMBIdle).
  template <class Remove>
  void SweepIdle(int64_t now, Remove remove) {
    // Times relative to now on the wrap-safe 32-bit distance, so the sweep's
    // test equals IfSMBIdle.
    uint32_t low = SMBClockLow(now);
    auto time_of = [low](const Rec* r) {
      return static_cast<int64_t>(low) - static_cast<int32_t>(low - r->t.last_activity);
    };
    SweepStale<Lru, Rec>(lru_, lru_unordered_, low, kSMBIdleSeconds, time_of, remove);
  }

  // First match in creation order within the key's bucket.
  template <class Match>
  Rec* FirstByCreate(uint64_t key, Match match) const {
    return First<ByCreate>(by_create_, key, match);
  }
  template <class Match>
  Rec* FirstByFid(uint64_t key, Match match) const {
    return First<ByFid>(by_fid_, key, match);
  }
  template <class Match>
  Rec* FirstByRead(uint64_t key, Match match) const {
    return First<ByRead>(by_read_, key, match);
  }

  // The records in creation order, copied without their links (tests, status).
  std::vector<typename Rec::Plain> Snapshot() const {
    std::vector<typename Rec::Plain> out;
    for (const Rec* r = order_.head(); r; r = Order::next(r))
      out.push_back(static_cast<const typename Rec::Plain&>(*r));
    return out;
  }

  void Clear() {
    while (Rec* r = order_.head()) Remove(r);
    lru_unordered_ = false;
  }

 private:
  static int64_t ActivityOf(const Rec* r) { return r->t.last_activity; }

  template <class Index, class Match>
  static Rec* First(const Index& index, uint64_t key, Match match) {
    Rec* best = nullptr;
    for (Rec* r = index.first(Index::bucket_of(key)); r; r = Index::next(r))
      if ((!best || r->seq < best->seq) && match(*r)) best = r;
    return best;
  }

  Order order_;
  Lru lru_;
  bool lru_unordered_ = false;
  ByCreate by_create_;
  ByFid by_fid_;
  ByRead by_read_;
  uint64_t next_seq_ = 1;
  inline static std::atomic<int> tracked_{0};
};

// Hash of a record key: the client and server, then the ids in order.
inline uint64_t SMBKey(const SMBPeers& p, std::initializer_list<uint64_t> ids) {
  uint64_t h = (static_cast<uint64_t>(p.client) << 32 | p.server) * 0x9e3779b97f4a7c15ULL;
  for (uint64_t id : ids) h = (h ^ id) * 0xc2b2ae3d27d4eb4fULL + 0x165667b19e3779f9ULL;
  return h;
}
