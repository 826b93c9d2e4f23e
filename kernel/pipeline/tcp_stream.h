// The byte stream of each direction of a followed TCP connection, as its
// receiver will read it. The judge must see what the receiver sees: bytes in
// order, each once, and never bytes it did not judge.
//
// A segment is placed against its direction's cursor (the next byte
// expected):
//   - at the cursor: its bytes are new and go to the analyser;
//   - partly before it (a retransmission that carries more): the bytes
//     already judged are cut off, the rest go on;
//   - wholly before it: nothing new; the bytes are compared with the copy
//     of the last judged bytes kept, and a difference refuses the segment;
//   - beyond it: a gap (an earlier segment lost or reordered). It is
//     dropped, so the sender sends the stream again in order, unless the
//     gap lies within data the analyser let the kernel pass unqueued (its
//     window), which the engine never sees.
// The bytes of a refused segment never pass: any later segment touching
// them is refused with the same reason, so the receiver's stream stops at
// the hole (TCP cannot deliver past it). What lies beyond is read on as if
// delivered, as a capture taken without the gateway shows it; more holes
// than a direction keeps close it from the last one on.
//
// Connections live in a table per queue thread (the address-pair queue hash
// keeps both directions of a connection on one thread), so the packet path
// takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "analyser.h"

// Sequence numbers compare modulo 2^32.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqAtOrBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// One direction's cursor.
class StreamCursor {
 public:
  // Bytes of the last judged stretch kept to compare retransmissions with.
  static constexpr uint32_t kKeptBytes = 2048;

  enum class Place : uint8_t {
    New,      // `skip` bytes at the front were judged already, the rest are new
    Judged,   // nothing new, and what is kept of it is unchanged
    Changed,  // nothing new (or partly), and bytes differ from those judged
    Gap,      // begins beyond the next byte expected
    Refused,  // at or after a refused segment
  };
  struct Placement {
    Place place;
    uint32_t skip = 0;    // New: bytes already judged at the front
    uint32_t unseen = 0;  // New: bytes before it the kernel passed in the window
  };

  // Where a segment of `len` payload bytes at sequence `seq` stands. An
  // unsynchronised cursor (no opening seen) starts at the segment.
  Placement Locate(uint32_t seq, const unsigned char* payload, uint32_t len);
  // The connection's opening: the first byte is `isn` + 1.
  void Open(uint32_t isn);
  // Bytes [seq, seq + len) were judged and sent on as `payload` (after any
  // change in place: `changed`).
  void Judged(uint32_t seq, const unsigned char* payload, uint32_t len, bool changed = false);
  // A retransmission of bytes the engine changed in place carries them as
  // the sender has them: they are changed again as they were sent on. True
  // when the segment now holds what was sent on.
  bool ChangeAgain(uint32_t seq, unsigned char* payload, uint32_t len) const;
  // Bytes [seq, seq + len) were refused: none of them ever passes, and
  // `reason` is given again.
  void Refuse(uint32_t seq, uint32_t len, int32_t reason);
  // Nothing from the next byte on passes any more (a limit was reached).
  void Close(int32_t reason);
  // The analyser lets segments of message data up to `end` pass unqueued.
  void Window(uint32_t end);
  // The flow left the queue whole (its verdict is final): the kernel passes
  // its segments, the engine sees only some, and a later one is no gap.
  void Release() { released_ = true; }
  bool released() const { return released_; }
  // A FIN at `seq`: it takes one sequence number.
  void Finish(uint32_t seq);

  int32_t refused_reason() const { return refused_reason_; }
  bool synced() const { return synced_; }
  bool finished() const { return finished_; }
  uint32_t next() const { return next_; }
  size_t KeptBytes() const { return kept_.capacity(); }

 private:
  bool SameAsKept(uint32_t seq, const unsigned char* payload, uint32_t len) const;

  struct Hole {
    uint32_t from, to;
    int32_t reason;
  };
  static constexpr int kHoles = 8;

  bool synced_ = false;
  bool closed_ = false;  // nothing at or after closed_at_ passes
  bool has_window_ = false;
  bool finished_ = false;
  bool released_ = false;
  bool has_changed_ = false;
  uint8_t holes_ = 0;
  uint32_t changed_from_ = 0, changed_to_ = 0;
  uint32_t next_ = 0;
  uint32_t closed_at_ = 0;
  int32_t closed_reason_ = 0;
  int32_t refused_reason_ = 0;  // of the last Locate that answered Refused
  Hole hole_[kHoles] = {};
  uint32_t window_end_ = 0;
  // The last judged bytes, ending at next_ (a ring of kKeptBytes indexed by
  // sequence number), less the stretch the kernel passed unseen in a window.
  std::vector<unsigned char> kept_;
  uint32_t kept_len_ = 0;
  uint32_t unseen_from_ = 0, unseen_to_ = 0;  // empty when equal
};

// Addresses in network order, ports in host order; the lower end first, so
// both directions find one entry.
struct StreamKey {
  uint32_t addr_lo = 0, addr_hi = 0;
  uint16_t port_lo = 0, port_hi = 0;
  bool operator==(const StreamKey&) const = default;
};
struct StreamKeyHash {
  size_t operator()(const StreamKey& k) const {
    uint64_t a = (static_cast<uint64_t>(k.addr_lo) << 32) | k.addr_hi;
    uint64_t b = (static_cast<uint64_t>(k.port_lo) << 16) | k.port_hi;
    uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
StreamKey StreamKeyOf(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport);

// One followed connection.
struct StreamConnection {
  uint32_t first_saddr = 0;  // side 0 sent from here (the opener, or the first seen)
  uint16_t first_sport = 0;
  const Analyser* analyser = nullptr;
  std::unique_ptr<ConnectionState> state;
  StreamCursor side[2];
  int64_t last_seen = 0;
  size_t accounted = 0;  // bytes counted against the limits
  // What tells a new connection on the same ports from a SYN-ACK sent into
  // this one: whether bytes were judged, the SYN-ACK that opened the streams,
  // and a SYN seen after the bytes.
  bool judged_bytes = false;
  bool opened = false;
  bool later_syn = false;
  uint32_t opened_seq = 0, opened_ack = 0;
  uint32_t later_syn_saddr = 0, later_syn_seq = 0;
  uint16_t later_syn_sport = 0;
  bool reset_sent = false;  // a refused transfer's resets went out (once)
  int SideOf(uint32_t saddr, uint16_t sport) const {
    return saddr == first_saddr && sport == first_sport ? 0 : 1;
  }
};

// The limits of what the streams may hold.
struct StreamLimits {
  size_t connections_per_thread = 65536;
  size_t bytes_per_connection = 256 * 1024;
  size_t bytes_per_thread = 128u << 20;
  size_t bytes_total = 512u << 20;
};

// The connections one queue thread follows.
class StreamTable {
 public:
  static constexpr int64_t kIdleSeconds = 600;

  explicit StreamTable(StreamLimits limits = {}) : limits_(limits) {}
  ~StreamTable();
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // The connection of a segment, made when `create` (a new one replaces a
  // stale entry of another analyser); null when absent, or when the table
  // is full (*full set).
  StreamConnection* Find(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                         const Analyser* analyser, bool create, int64_t now, bool* full);
  void Erase(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport);
  // Both directions of the connection left the queue (StreamCursor::Release).
  void Release(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport);
  // After a connection's buffers changed: false when a limit is passed (the
  // caller refuses the segment and drops the connection's state).
  bool Account(StreamConnection& c);
  // The analyser's state of this thread, made on first use; null when the
  // analyser keeps none.
  ThreadState* StateOf(const Analyser& analyser);
  size_t size() const { return map_.size(); }
  size_t bytes() const { return bytes_; }
  void Clear();

 private:
  void Forget(StreamConnection& c);
  void SweepIdle(int64_t now);

  StreamLimits limits_;
  std::unordered_map<StreamKey, std::unique_ptr<StreamConnection>, StreamKeyHash> map_;
  std::vector<std::pair<const Analyser*, std::unique_ptr<ThreadState>>> analyser_states_;
  size_t bytes_ = 0;
  int64_t last_sweep_ = 0;
};

// The calling thread's table; emptied on its next use after ResetStreams().
StreamTable& ThreadStreams();
// The analyser's state of the calling thread (StreamTable::StateOf), as
// its own type.
template <class State>
State* ThreadStateOf(const Analyser& analyser) {
  return static_cast<State*>(ThreadStreams().StateOf(analyser));
}
// Forgets every thread's connections and analyser states (the engine's reset).
void ResetStreams();
// Connections and buffered bytes of every thread, for the counters.
size_t StreamConnectionCount();
size_t StreamBufferedBytes();
// Segments refused for a limit since start.
uint64_t StreamLimitRefusals();
void CountStreamLimitRefusal();
