// A fixed-capacity queue between one or more producers that must never wait
// (the log intake) and one consumer that may be slow (an export sink).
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
    }
    ready_.notify_one();
    return true;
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
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::vector<T> slots_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false;
};
