/*
 * Cuts a segment into LF-ended lines, joining a start held from earlier segments to the first one.
 * Next points straight into the segment and copies only when held bytes must be joined; the joined
 * copy lives until the next call releases it. Refuse stops the reader once a line outgrows
 * kFtpLineMax.
 */
#include "ftp_stream.h"

#include <algorithm>
#include <cstring>

bool FtpLineReader::Refuse() {
  too_long_ = true;
  FtpLineBuffer::Release(held_);
  pos_ = len_;
  return false;
}

bool FtpLineReader::Next(FtpLine* line) {
  if (joined_) {
    FtpLineBuffer::Release(held_);
    joined_ = false;
  }
  if (too_long_ || pos_ >= len_) return false;
  const unsigned char* start = p_ + pos_;
  const uint32_t left = len_ - pos_;
  const void* lf = std::memchr(start, '\n', left);
  if (lf == nullptr) {
    if (held_.size() + left > kFtpLineMax) return Refuse();
    held_.append(reinterpret_cast<const char*>(start), left);
    pos_ = len_;
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(static_cast<const unsigned char*>(lf) - start) + 1;
  if (held_.size() + n > kFtpLineMax) return Refuse();
  *line = FtpLine{start, n, pos_, false};
  if (!held_.empty()) {
    held_.append(reinterpret_cast<const char*>(start), n);
    *line = FtpLine{reinterpret_cast<const unsigned char*>(held_.data()),
                    static_cast<uint32_t>(held_.size()), 0, true};
    joined_ = true;
  }
  pos_ += n;
  return true;
}

size_t FtpLineReader::Peek(unsigned char* out, size_t n) const {
  size_t got = 0;
  // After a join the held bytes belong to the line already handed out, so only the segment's bytes
  // count.
  if (!joined_) {
    got = std::min(n, held_.size());
    std::memcpy(out, held_.data(), got);
  }
  const size_t more = std::min<size_t>(n - got, len_ - pos_);
  if (more > 0) std::memcpy(out + got, p_ + pos_, more);
  return got + more;
}
