// Verdicts of one queue sent in as few messages as their order allows.
//
// A run of accepts becomes one batch verdict ("every packet of this queue up
// to id N"): the kernel hands packets to the socket in id order and keeps in
// the queue only those whose message was delivered, so every packet the batch
// covers was seen and judged here. A drop (or a changed packet) first flushes
// the pending accepts, so no packet after it is covered by an earlier batch
// and every packet keeps its own decision.
#pragma once

#include <cstdint>

struct VerdictSender {
  // One packet: accept or drop.
  virtual void Single(uint32_t id, bool accept) = 0;
  // Accept every queued packet with an id up to `last_id`.
  virtual void AcceptUpTo(uint32_t last_id) = 0;
  // One packet accepted with its bytes replaced by `data` (`len` bytes).
  virtual void AcceptChanged(uint32_t id, const unsigned char* data, uint32_t len) = 0;

 protected:
  ~VerdictSender() = default;
};

class VerdictBatch {
 public:
  explicit VerdictBatch(VerdictSender* sender) : sender_(sender) {}

  void Accept(uint32_t id) {
    last_ = id;
    ++pending_;
  }
  // A batch verdict carries no bytes: the changed packet goes alone.
  void AcceptChanged(uint32_t id, const unsigned char* data, uint32_t len) {
    Flush();
    sender_->AcceptChanged(id, data, len);
  }
  void Drop(uint32_t id) {
    Flush();
    sender_->Single(id, false);
  }
  // Before the thread waits for more packets: nothing stays undecided.
  void Flush() {
    if (pending_ == 1)
      sender_->Single(last_, true);
    else if (pending_ > 1)
      sender_->AcceptUpTo(last_);
    pending_ = 0;
  }
  unsigned Pending() const { return pending_; }

 private:
  VerdictSender* sender_;
  uint32_t last_ = 0;
  unsigned pending_ = 0;
};
