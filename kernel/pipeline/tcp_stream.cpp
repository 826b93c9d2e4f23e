/*
 * Follows each direction of a TCP connection by sequence number, deciding which payload bytes are
 * new, already judged, altered or refused. StreamCursor keeps the next expected number, the
 * refused ranges and a ring of recent bytes; Locate classifies a segment, and Judged or Refuse
 * then moves the cursor. StreamTable holds both cursors of a connection with its analyser state,
 * and Account measures them against the limits. Tables are per thread and take no lock; just the
 * atomic counters and the reset epoch are shared between threads.
 */
#include "tcp_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

static_assert((StreamCursor::kKeptBytes & (StreamCursor::kKeptBytes - 1)) == 0,
              "the kept bytes are a ring indexed by sequence number");

std::atomic<uint64_t> g_epoch{0};
std::atomic<size_t> g_connections{0};
std::atomic<size_t> g_bytes{0};
std::atomic<uint64_t> g_limit_refusals{0};

uint32_t RingIndex(uint32_t seq) { return seq & (StreamCursor::kKeptBytes - 1); }

}  // namespace

// ---- StreamCursor -------------------------------------------------------------------

StreamCursor::Placement StreamCursor::Locate(uint32_t seq, const unsigned char* payload,
                                             uint32_t len) {
  const uint32_t end = seq + len;
  // Refusal comes before the other answers, so the closing point and the holes are tested before
  // the cursor even syncs; a segment that merely straddles closed_at_ is refused whole.
  if (closed_ && SeqBefore(closed_at_, end)) {
    refused_reason_ = closed_reason_;
    return {Place::Refused};
  }
  for (int i = 0; i < holes_; ++i)
    if (SeqBefore(seq, hole_[i].to) && SeqBefore(hole_[i].from, end)) {
      refused_reason_ = hole_[i].reason;
      return {Place::Refused};
    }
  if (!synced_) {
    synced_ = true;
    next_ = seq;
    return {Place::New};
  }
  if (SeqAtOrBefore(end, next_))
    return {SameAsKept(seq, payload, len) ? Place::Judged : Place::Changed};
  if (SeqBefore(seq, next_)) {
    // With next_ at 1000, a segment at 900 of 300 bytes has its first 100 compared with the kept
    // copy and, if they match, answers New with skip 100.
    uint32_t skip = next_ - seq;
    if (!SameAsKept(seq, payload, skip)) return {Place::Changed};
    return {Place::New, skip};
  }
  if (seq == next_) return {Place::New};
  if ((has_window_ && SeqAtOrBefore(seq, window_end_)) || released_)
    return {Place::New, 0, seq - next_};
  return {Place::Gap};
}

void StreamCursor::Open(uint32_t isn) {
  synced_ = true;
  closed_ = false;
  holes_ = 0;
  has_window_ = false;
  finished_ = false;
  released_ = false;
  next_ = isn + 1;
  kept_len_ = 0;
  unseen_from_ = unseen_to_ = 0;
  has_changed_ = false;
}

void StreamCursor::Judged(uint32_t seq, const unsigned char* payload, uint32_t len,
                          bool changed) {
  if (changed) {
    has_changed_ = true;
    changed_from_ = seq;
    changed_to_ = seq + len;
  }
  if (len == 0 || payload == nullptr) return;  // an acknowledgement says nothing of the stream
  if (kept_.empty()) kept_.resize(kKeptBytes);
  if (seq != next_) {
    // Bytes the kernel passed lie between: what was kept before them stays
    // kept (its ring places are its own until the stream moves on past them).
    unseen_from_ = next_;
    unseen_to_ = seq;
    kept_len_ += seq - next_;
  }
  next_ = seq + len;
  if (has_window_ && !SeqBefore(next_, window_end_)) has_window_ = false;
  uint32_t n = std::min(len, kKeptBytes);
  uint32_t from = next_ - n;  // the last n bytes are kept
  const unsigned char* src = payload + (len - n);
  // With next_ now 5000 and len 3000, n is 2048, from is 2952 and at is 904: 1144 bytes fill the
  // ring's end and the other 904 its start.
  uint32_t at = RingIndex(from);
  uint32_t first = std::min(n, kKeptBytes - at);
  std::memcpy(kept_.data() + at, src, first);
  std::memcpy(kept_.data(), src + first, n - first);
  kept_len_ = std::min(kKeptBytes, kept_len_ + len);
  if (!SeqBefore(next_ - kept_len_, unseen_to_)) unseen_from_ = unseen_to_;  // left behind
}

void StreamCursor::Refuse(uint32_t seq, uint32_t len, int32_t reason) {
  if (len == 0 || closed_) return;
  Hole* last = holes_ > 0 ? &hole_[holes_ - 1] : nullptr;
  if (last != nullptr && !SeqBefore(seq, last->from) && SeqAtOrBefore(seq, last->to)) {
    // The pieces of one refused message make one hole.
    if (SeqBefore(last->to, seq + len)) last->to = seq + len;
  } else if (holes_ == kHoles) {
    // A ninth separate hole has no slot, so the stream closes at it. next_ can stay where it is,
    // as Locate now refuses whatever reaches past seq.
    closed_ = true;
    closed_at_ = seq;
    closed_reason_ = reason;
    return;
  } else {
    hole_[holes_++] = {seq, seq + len, reason};
  }
  // The receiver never gets these bytes. What was kept before them stays
  // comparable: a segment touching the hole is refused before any compare.
  if (SeqBefore(next_, seq + len)) {
    // Growing the length with next_ keeps the start fixed: 500 bytes kept before 1000 and a
    // refusal of 100 there give length 600 before 1100, still starting at 500.
    if (!kept_.empty()) kept_len_ = std::min(kKeptBytes, kept_len_ + (seq + len - next_));
    next_ = seq + len;
  }
}

void StreamCursor::Close(int32_t reason) {
  // An earlier or equal closing point stands, with its reason; one further on than next_, as a
  // ninth hole can leave, is pulled back to next_.
  if (closed_ && SeqAtOrBefore(closed_at_, next_)) return;
  closed_ = true;
  closed_at_ = next_;
  closed_reason_ = reason;
}

void StreamCursor::Window(uint32_t end) {
  if (!SeqBefore(next_, end)) return;
  has_window_ = true;
  window_end_ = end;
}

void StreamCursor::Finish(uint32_t seq) {
  // A FIN that arrives ahead of missing bytes, or a second time, leaves the cursor alone.
  if (seq == next_) {
    next_ = seq + 1;
    kept_len_ = 0;  // the FIN's number holds no byte
    finished_ = true;
  }
}

bool StreamCursor::ChangeAgain(uint32_t seq, unsigned char* payload, uint32_t len) const {
  const uint32_t end = seq + len;
  const uint32_t kept_from = next_ - kept_len_;
  // Only within the stretch changed, and only where its bytes are kept.
  if (!has_changed_ || payload == nullptr || SeqBefore(seq, changed_from_) ||
      SeqBefore(changed_to_, end) || SeqBefore(seq, kept_from) || SeqBefore(next_, end))
    return false;
  for (uint32_t s = seq; SeqBefore(s, end);) {
    uint32_t at = RingIndex(s);
    uint32_t n = std::min(end - s, kKeptBytes - at);
    std::memcpy(payload + (s - seq), kept_.data() + at, n);
    s += n;
  }
  return true;
}

// Compares the part of [seq, seq + len) that lies within the kept bytes;
// what is older than them, or was passed in the kernel unseen, cannot be
// compared and is taken as judged. Offsets into the payload are counted
// from `seq`, so no byte outside it is ever read, however far the segment
// lies from the stream.
bool StreamCursor::SameAsKept(uint32_t seq, const unsigned char* payload, uint32_t len) const {
  if (kept_.empty() || kept_len_ == 0 || len == 0 || payload == nullptr) return true;
  const uint32_t kept_from = next_ - kept_len_;
  const uint32_t unseen_len = unseen_to_ - unseen_from_;
  for (uint32_t off = 0; off < len;) {
    const uint32_t p = seq + off;
    // Unsigned distance: a p before kept_from wraps to a huge value, so one test catches both
    // sides of the kept range.
    const uint32_t into = p - kept_from;
    if (into >= kept_len_) {
      // For kept bytes from 1000 and a segment at 900 of 300 bytes, to_kept is 100 and the compare
      // resumes at offset 100. For p at or past next_ it wraps huge and the loop ends.
      const uint32_t to_kept = kept_from - p;  // the kept bytes may begin further on
      if (to_kept >= len - off) break;
      off += to_kept;
      continue;
    }
    if (unseen_len != 0 && p - unseen_from_ < unseen_len) {
      off += std::min(unseen_to_ - p, len - off);
      continue;
    }
    uint32_t n = std::min(len - off, kept_len_ - into);
    if (unseen_len != 0 && unseen_from_ - p < n) n = unseen_from_ - p;
    const uint32_t at = RingIndex(p);
    n = std::min(n, kKeptBytes - at);
    if (std::memcmp(kept_.data() + at, payload + off, n) != 0) return false;
    off += n;
  }
  return true;
}

// ---- StreamTable -----------------------------------------------------------------------

StreamKey StreamKeyOf(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
  // Addresses are compared as stored, without byte swapping, because just a consistent order is
  // needed; equal addresses fall back to the ports, so both directions still meet.
  bool swap = saddr > daddr || (saddr == daddr && sport > dport);
  return swap ? StreamKey{daddr, saddr, dport, sport} : StreamKey{saddr, daddr, sport, dport};
}

StreamTable::~StreamTable() { Clear(); }

StreamConnection* StreamTable::Find(uint32_t saddr, uint32_t daddr, uint16_t sport,
                                    uint16_t dport, const Analyser* analyser, bool create,
                                    int64_t now, bool* full) {
  // The sweep, like the replacement below, destroys connections, so a pointer from an earlier Find
  // must not be used after another call.
  if (now - last_sweep_ >= 1) SweepIdle(now);
  StreamKey key = StreamKeyOf(saddr, daddr, sport, dport);
  auto it = map_.find(key);
  if (it != map_.end() && it->second->analyser == analyser) {
    it->second->last_seen = now;
    return it->second.get();
  }
  if (!create) return nullptr;
  if (it != map_.end()) {
    Forget(*it->second);
    map_.erase(it);
  }
  // Checked after a replaced entry has gone, so a replacement does not fail on a table exactly at
  // its limit. *full is written on this path alone; the caller presets it.
  if (map_.size() >= limits_.connections_per_thread) {
    *full = true;
    return nullptr;
  }
  auto c = std::make_unique<StreamConnection>();
  c->first_saddr = saddr;
  c->first_sport = sport;
  c->analyser = analyser;
  c->state = analyser->NewConnectionState();
  c->last_seen = now;
  StreamConnection* raw = c.get();
  map_.emplace(key, std::move(c));
  g_connections.fetch_add(1, std::memory_order_relaxed);
  return raw;
}

void StreamTable::Erase(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
  auto it = map_.find(StreamKeyOf(saddr, daddr, sport, dport));
  if (it == map_.end()) return;
  Forget(*it->second);
  map_.erase(it);
}

void StreamTable::Release(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
  auto it = map_.find(StreamKeyOf(saddr, daddr, sport, dport));
  if (it == map_.end()) return;
  for (StreamCursor& s : it->second->side) s.Release();
}

bool StreamTable::Account(StreamConnection& c) {
  // KeptBytes is the ring's capacity, so a direction costs nothing until its first judged bytes
  // and a full ring afterwards, however few they were.
  size_t now = (c.state ? c.state->BufferedBytes() : 0) + c.side[0].KeptBytes() +
               c.side[1].KeptBytes();
  if (now != c.accounted) {
    bytes_ = bytes_ - c.accounted + now;
    if (now > c.accounted)
      g_bytes.fetch_add(now - c.accounted, std::memory_order_relaxed);
    else
      g_bytes.fetch_sub(c.accounted - now, std::memory_order_relaxed);
    c.accounted = now;
  }
  // The counts are already updated when this answers false; Erase or Clear gives them back. A
  // value equal to its limit still passes.
  return now <= limits_.bytes_per_connection && bytes_ <= limits_.bytes_per_thread &&
         g_bytes.load(std::memory_order_relaxed) <= limits_.bytes_total;
}

// Must run once before a connection leaves the map: zeroing accounted protects the byte counts
// from a repeat, but the connection counter would drop again.
void StreamTable::Forget(StreamConnection& c) {
  bytes_ -= c.accounted;
  g_bytes.fetch_sub(c.accounted, std::memory_order_relaxed);
  c.accounted = 0;
  g_connections.fetch_sub(1, std::memory_order_relaxed);
}

void StreamTable::SweepIdle(int64_t now) {
  last_sweep_ = now;
  for (auto it = map_.begin(); it != map_.end();) {
    if (now - it->second->last_seen > kIdleSeconds) {
      Forget(*it->second);
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
}

ThreadState* StreamTable::StateOf(const Analyser& analyser) {
  for (auto& [owner, state] : analyser_states_)
    if (owner == &analyser) return state.get();
  // A null state is stored too, so NewThreadState is asked once per analyser until Clear. Returned
  // pointers survive growth of the vector, which moves just the owning unique_ptr.
  analyser_states_.emplace_back(&analyser, analyser.NewThreadState());
  return analyser_states_.back().second.get();
}

void StreamTable::Clear() {
  for (auto& [key, c] : map_) Forget(*c);
  map_.clear();
  analyser_states_.clear();
}

// ---- The threads' tables -------------------------------------------------------------

namespace {

struct ThreadTable {
  StreamTable table;
  uint64_t epoch = 0;
};

}  // namespace

StreamTable& ThreadStreams() {
  thread_local ThreadTable t;
  uint64_t epoch = g_epoch.load(std::memory_order_acquire);
  // Each table is emptied by its own thread, so ResetStreams needs no lock; until a thread calls
  // here again, its connections stay and remain in the counters.
  if (t.epoch != epoch) {
    t.table.Clear();
    t.epoch = epoch;
  }
  return t.table;
}

void ResetStreams() { g_epoch.fetch_add(1, std::memory_order_acq_rel); }
size_t StreamConnectionCount() { return g_connections.load(std::memory_order_relaxed); }
size_t StreamBufferedBytes() { return g_bytes.load(std::memory_order_relaxed); }
uint64_t StreamLimitRefusals() { return g_limit_refusals.load(std::memory_order_relaxed); }
void CountStreamLimitRefusal() { g_limit_refusals.fetch_add(1, std::memory_order_relaxed); }
