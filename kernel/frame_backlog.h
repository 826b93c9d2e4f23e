// Event frames kept while no daemon listens (none spoke yet, it is gone, or
// its socket is full), in order and up to a bound, so that the decisions of
// an outage reach the daemon that comes back. Not locked: the channel holds
// its send lock around every use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zel_records.h"

class FrameBacklog {
 public:
  explicit FrameBacklog(size_t capacity = 0) : capacity_(capacity) {}

  // Frames held beyond the capacity are dropped (the newest: the kept ones
  // stay one unbroken stretch). 0 holds nothing.
  void SetCapacity(size_t capacity);
  size_t capacity() const { return capacity_; }

  // False when full: the frame is dropped and counted.
  bool Push(const ChannelFrame& frame);
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  const ChannelFrame& Front() const { return ring_[head_]; }
  void Pop();
  // Drops every held frame (counted).
  void Clear();

  uint64_t dropped() const { return dropped_; }
  uint64_t delivered() const { return delivered_; }  // popped: sent after being held

 private:
  size_t capacity_;
  std::unique_ptr<ChannelFrame[]> ring_;  // made at the first frame held
  size_t head_ = 0, count_ = 0;
  uint64_t dropped_ = 0, delivered_ = 0;
};
