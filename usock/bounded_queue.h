// A fixed-capacity queue between one or more producers that must never wait
// (the log intake) and one consumer that may be slow (an export sink).
//
// Producers wake the consumer only once the queue is half full: a wake-up
// costs the producer more than the copy, so a consumer that polls with a
// short wait takes the items in batches instead. A consumer waiting with a
// long time limit is woken by Close or the half-full mark only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : slots_(capacity ? capacity : 1) {}

  // False, without waiting, when the queue is full or closed: the caller counts the drop.
  bool TryPush(const T& item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || count_ == slots_.size()) return false;
      slots_[(head_ + count_) % slots_.size()] = item;
      ++count_;
      if (count_ != wake_at()) return true;
    }
    ready_.notify_one();
    return true;
  }

  // As many of items[0..n) as fit, under one lock and with one wake-up; the
  // number taken (the rest are the caller's drops).
  size_t TryPushSome(const T* items, size_t n) {
    size_t taken = 0;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return 0;
      const size_t before = count_;
      for (; taken < n && count_ < slots_.size(); ++taken, ++count_)
        slots_[(head_ + count_) % slots_.size()] = items[taken];
      wake = before < wake_at() && count_ >= wake_at();
    }
    if (wake) ready_.notify_one();
    return taken;
  }

  // Waits up to `wait` for items and moves up to `max` of them into *out
  // (cleared first); false when none came.
  bool PopSome(std::vector<T>* out, size_t max, std::chrono::milliseconds wait) {
    out->clear();
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait_for(lock, wait, [&] { return count_ > 0 || closed_; });
    while (count_ > 0 && out->size() < max) {
      out->push_back(std::move(slots_[head_]));
      head_ = (head_ + 1) % slots_.size();
      --count_;
    }
    return !out->empty();
  }

  // Waits up to `wait` for an item; nothing once the queue is closed and empty.
  std::optional<T> Pop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait_for(lock, wait, [&] { return count_ > 0 || closed_; });
    if (count_ == 0) return std::nullopt;
    T item = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return item;
  }

  // Wakes the consumer; later pushes fail, what is queued can still be taken.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  size_t Capacity() const { return slots_.size(); }

 private:
  size_t wake_at() const { return (slots_.size() + 1) / 2; }
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::vector<T> slots_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false;
};
