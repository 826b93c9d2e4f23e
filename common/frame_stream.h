// Fixed-size frames cut from a byte stream. TCP may hand a frame over in any
// number of pieces and several frames in one piece; the frames come out whole
// and in order either way.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace zel {

class FrameStream {
 public:
  explicit FrameStream(size_t frame_size) : frame_size_(frame_size) {}

  // Takes n received bytes.
  void Append(const char* data, size_t n) {
    if (start_ > 0) {
      // Keep only the unread part, so the buffer never grows past one frame
      // plus the last piece.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
  }

  // The next whole frame (frame_size bytes), or nullptr; valid until the next
  // Append or Clear.
  const char* Next() {
    if (buf_.size() - start_ < frame_size_) return nullptr;
    const char* frame = buf_.data() + start_;
    start_ += frame_size_;
    return frame;
  }

  // Bytes received but not yet given out as a frame.
  size_t Pending() const { return buf_.size() - start_; }
  size_t frame_size() const { return frame_size_; }

  void Clear() {
    buf_.clear();
    buf_.shrink_to_fit();
    start_ = 0;
  }

 private:
  size_t frame_size_;
  std::vector<char> buf_;
  size_t start_ = 0;
};

}  // namespace zel
