#include "frame_backlog.h"

void FrameBacklog::SetCapacity(size_t capacity) {
  if (capacity == capacity_) return;
  // Kept frames move to the new ring in order; those beyond it are dropped.
  std::unique_ptr<ChannelFrame[]> ring;
  size_t kept = count_ < capacity ? count_ : capacity;
  if (kept > 0) {
    ring.reset(new ChannelFrame[capacity]);
    for (size_t i = 0; i < kept; ++i) ring[i] = ring_[(head_ + i) % capacity_];
  }
  dropped_ += count_ - kept;
  ring_ = std::move(ring);
  capacity_ = capacity;
  head_ = 0;
  count_ = kept;
}

bool FrameBacklog::Push(const ChannelFrame& frame) {
  if (count_ >= capacity_) {
    ++dropped_;
    return false;
  }
  if (!ring_) ring_.reset(new ChannelFrame[capacity_]);
  ring_[(head_ + count_) % capacity_] = frame;
  ++count_;
  return true;
}

void FrameBacklog::Pop() {
  if (count_ == 0) return;
  head_ = (head_ + 1) % capacity_;
  --count_;
  ++delivered_;
  if (count_ == 0) head_ = 0;
}

void FrameBacklog::Clear() {
  dropped_ += count_;
  head_ = count_ = 0;
}
