/*
 * Keeps frames in a ring split into a sent prefix and an unsent tail, with a resend cursor inside
 * the prefix, so 0 <= resend_ <= sent_ <= count_ <= capacity_. Push adds to the tail; Next and
 * MarkSent work as a pair, serving due resends before the tail. Confirm marks sent frames but
 * frees them only from the front.
 */
#include "frame_backlog.h"

namespace {

// Sequence numbers wrap: how far `a` lies after `b`.
int32_t After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

void FrameBacklog::SetCapacity(size_t capacity) {
  if (capacity == capacity_) return;
  // Kept frames move to the new ring in order; the unconfirmed give way
  // first, then the newest unsent.
  while (count_ > capacity && sent_ > 0) PopFront();
  std::unique_ptr<Slot[]> ring;
  const size_t kept = count_ < capacity ? count_ : capacity;
  if (kept > 0) {
    ring.reset(new Slot[capacity]);
    for (size_t i = 0; i < kept; ++i) ring[i] = At(i);
  }
  // By now count_ exceeds the new capacity only if no sent frame is left, so the cut frames are
  // all unsent: 1 sent and 3 unsent shrunk to 2 slots count 1 drop.
  dropped_ += count_ - kept;
  ring_ = std::move(ring);
  capacity_ = capacity;
  head_ = 0;
  count_ = kept;
}

bool FrameBacklog::MakeRoom() {
  if (count_ < capacity_) {
    if (!ring_) ring_.reset(new Slot[capacity_]);
    return true;
  }
  // Also the way out at capacity 0, where At would divide by zero.
  if (sent_ == 0) return false;
  PopFront();
  return true;
}

bool FrameBacklog::Push(const ChannelFrame& frame) {
  if (!MakeRoom()) {
    ++dropped_;
    return false;
  }
  At(count_++) = Slot{frame, 0, false};
  return true;
}

void FrameBacklog::PushSent(const ChannelFrame& frame, int64_t now_ms) {
  // Appending behind unsent frames would break the sent prefix, and moving resend_ to its end
  // would skip due resends.
  if (HasWork() || !MakeRoom()) return;
  At(count_++) = Slot{frame, now_ms, false};
  resend_ = ++sent_;
}

void FrameBacklog::SkipConfirmed() {
  while (resend_ < sent_ && At(resend_).confirmed) ++resend_;
}

const ChannelFrame& FrameBacklog::Next() {
  SkipConfirmed();
  return At(resend_ < sent_ ? resend_ : sent_).frame;
}

void FrameBacklog::MarkSent(int64_t now_ms, bool keep) {
  SkipConfirmed();
  if (resend_ < sent_) {
    At(resend_++).sent_ms = now_ms;
    return;
  }
  if (sent_ == count_) return;
  ++delivered_;
  if (keep || sent_ > 0) {  // one kept before it keeps it too, for order
    At(sent_).sent_ms = now_ms;
    resend_ = ++sent_;
    return;
  }
  PopFront();
}

void FrameBacklog::Confirm(uint32_t seq) {
  // The sent frames are in number order: find it by halving.
  size_t lo = 0, hi = sent_;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    // The signed difference keeps the order across the wrap: After(1, 0xFFFFFFFF) is 2.
    if (After(At(mid).frame.header.nlmsg_seq, seq) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < sent_ && At(lo).frame.header.nlmsg_seq == seq) At(lo).confirmed = true;
  while (sent_ > 0 && At(0).confirmed) PopFront();
}

void FrameBacklog::ResendOverdue(int64_t now_ms, int64_t timeout_ms) {
  // A resend pass under way is left to finish, since going back to 0 would repeat its first
  // frames.
  if (sent_ > 0 && resend_ == sent_ && now_ms - At(0).sent_ms >= timeout_ms) resend_ = 0;
}

void FrameBacklog::PopFront() {
  if (count_ == 0) return;
  head_ = (head_ + 1) % capacity_;
  --count_;
  if (sent_ > 0) --sent_;
  if (resend_ > 0) --resend_;
  if (count_ == 0) head_ = 0;
}

void FrameBacklog::Clear() {
  dropped_ += count_ - sent_;
  head_ = count_ = sent_ = resend_ = 0;
}
