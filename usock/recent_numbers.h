// The numbers of the engine's events stored lately, so that an event sent
// again (the engine missed its confirmation) is not stored twice. Bounded:
// the oldest numbers are forgotten first. One thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

class RecentNumbers {
 public:
  explicit RecentNumbers(size_t capacity) : capacity_(capacity) {}

  // False when `n` of this engine run was seen lately; otherwise remembered.
  // Numbers of another run (the engine started again) begin afresh.
  bool Insert(uint16_t run, uint32_t n) {
    if (run != run_) {
      seen_.clear();
      order_.clear();
      run_ = run;
    }
    if (!seen_.insert(n).second) return false;
    order_.push_back(n);
    if (order_.size() > capacity_) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  size_t capacity_;
  uint16_t run_ = 0;
  std::unordered_set<uint32_t> seen_;
  std::deque<uint32_t> order_;
};
