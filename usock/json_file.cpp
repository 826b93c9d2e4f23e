#include "json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

JsonLinesFile::JsonLinesFile(std::string path, long long max_bytes, int keep_files)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_files_(keep_files < 1 ? 1 : keep_files) {}

JsonLinesFile::~JsonLinesFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool JsonLinesFile::Open() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd_ < 0) return false;
  struct stat st{};
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return true;
}

void JsonLinesFile::Rotate() {
  ::close(fd_);
  fd_ = -1;
  // The oldest falls off the end; rename over it.
  for (int i = keep_files_ - 1; i >= 1; --i) {
    // Counting down moves each file out of the way before its name is reused: with keep_files_ 3,
    // .2 becomes .3, then .1 becomes .2.
    std::string from = path_ + "." + std::to_string(i), to = path_ + "." + std::to_string(i + 1);
    ::rename(from.c_str(), to.c_str());
  }
  ::rename(path_.c_str(), (path_ + ".1").c_str());
}

bool JsonLinesFile::Write(std::string_view line) {
  std::string block;
  block.reserve(line.size() + 1);
  block.append(line);
  block += '\n';
  return WriteBlock(block);
}

bool JsonLinesFile::WriteBlock(std::string_view lines) {
  if (lines.empty()) return true;
  if (!Open()) return false;
  const long long need = static_cast<long long>(lines.size());
  if (max_bytes_ > 0 && size_ > 0 && size_ + need > max_bytes_) {
    // Someone else may have truncated the file (copytruncate): ask before rotating.
    struct stat st{};
    if (::fstat(fd_, &st) == 0) size_ = st.st_size;
    if (size_ > 0 && size_ + need > max_bytes_) {
      Rotate();
      if (!Open()) return false;
    }
  }
  // Where this block begins, so that a short write can be taken back.
  struct stat st{};
  if (::fstat(fd_, &st) == 0) size_ = st.st_size;
  const off_t before = static_cast<off_t>(size_);
  ssize_t n;
  do {
    n = ::write(fd_, lines.data(), lines.size());
  } while (n < 0 && errno == EINTR);
  if (n != need) {
    last_errno_ = n < 0 ? errno : ENOSPC;
    // A cut line would swallow the next one: the block goes whole or not at all.
    if (n > 0) (void)!::ftruncate(fd_, before);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  size_ += n;
  return true;
}
