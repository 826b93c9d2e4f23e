// Event frames on their way to the daemon, in order and up to a bound: those
// it could not take yet (none spoke, it is gone, its socket is full), and,
// for a daemon that confirms what it stored, those sent and not yet
// confirmed. A daemon that dies, or drops its socket, takes the frames
// queued there with it; the unconfirmed ones are sent again (the daemon
// skips any it stored already). Not locked: the channel holds its send lock
// around every use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zel_records.h"

class FrameBacklog {
 public:
  explicit FrameBacklog(size_t capacity = 0) : capacity_(capacity) {}

  // Beyond the capacity unsent frames are dropped (the newest: the kept ones
  // stay one unbroken stretch). 0 keeps nothing.
  void SetCapacity(size_t capacity);
  size_t capacity() const { return capacity_; }

  // A frame not sent yet; false when full: dropped and counted. Room is made
  // first by forgetting the oldest sent, unconfirmed frame.
  bool Push(const ChannelFrame& frame);
  // A frame just sent (at `now_ms`), kept until confirmed, when there is room.
  void PushSent(const ChannelFrame& frame, int64_t now_ms);

  // Whether a frame waits to be sent or sent again.
  bool HasWork() const { return resend_ < sent_ || sent_ < count_; }
  // The next: an unconfirmed frame due again, else the oldest unsent. Only
  // while HasWork().
  const ChannelFrame& Next();
  // The frame Next() gave went out; `keep`: until confirmed.
  void MarkSent(int64_t now_ms, bool keep);

  // The daemon stored the frame numbered `seq`.
  void Confirm(uint32_t seq);
  // Every unconfirmed frame goes again (its daemon went).
  void ResendUnconfirmed() { resend_ = 0; }
  // The same when the oldest unconfirmed frame waited `timeout_ms`.
  void ResendOverdue(int64_t now_ms, int64_t timeout_ms);
  // Drops every frame (the unsent ones counted).
  void Clear();

  size_t unsent() const { return count_ - sent_; }
  size_t unconfirmed() const { return sent_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t delivered() const { return delivered_; }  // sent after waiting

 private:
  struct Slot {
    ChannelFrame frame;
    int64_t sent_ms = 0;
    bool confirmed = false;
  };
  Slot& At(size_t i) { return ring_[(head_ + i) % capacity_]; }
  const Slot& At(size_t i) const { return ring_[(head_ + i) % capacity_]; }
  void PopFront();
  bool MakeRoom();
  void SkipConfirmed();

  size_t capacity_;
  std::unique_ptr<Slot[]> ring_;  // made at the first frame kept
  size_t head_ = 0, count_ = 0;
  size_t sent_ = 0;    // the first sent_ frames went out and wait for confirmation
  size_t resend_ = 0;  // those from here to sent_ (unconfirmed) go again
  uint64_t dropped_ = 0, delivered_ = 0;
};
