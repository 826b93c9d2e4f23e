/*
 * Keeps a first-in, first-out queue of byte records in one append-only file. Append writes a
 * header and payload at the end, Peek reads the record at read_ and sets next_ behind it, and Pop
 * moves read_ up to next_. Space of taken records is given back only once read_ reaches the end,
 * so until then they still count against the limit. Nothing here locks, so callers must serialise
 * their calls.
 */
#include "db/row_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kMagic = 0x5a53504c;  // "ZSPL"
constexpr uint32_t kMaxRecord = 1 << 20;

#pragma pack(push, 1)
struct Header {
  uint32_t magic;
  uint16_t kind;
  uint16_t reserved;
  uint32_t len;
};
#pragma pack(pop)
static_assert(sizeof(Header) == 12);

bool ReadAt(int fd, void* buf, size_t n, uint64_t at) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

RowSpool::RowSpool(std::string path, uint64_t limit_bytes) : path_(std::move(path)), limit_(limit_bytes) {}

RowSpool::~RowSpool() {
  if (fd_ >= 0) ::close(fd_);
}

bool RowSpool::Open() {
  if (fd_ >= 0) return true;
  if (path_.empty()) return false;
  std::string dir = path_.substr(0, path_.rfind('/'));
  if (!dir.empty() && dir != path_) ::mkdir(dir.c_str(), 0700);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  // Rows hold addresses and names: nobody but the owner reads them.
  ::fchmod(fd_, 0600);
  struct stat st;
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  read_ = next_ = 0;
  // Rows left by an earlier run are counted as they are found.
  records_ = 0;
  // Hops from header to header without reading payloads; a record cut off by the end of the file
  // is not counted. With 130 bytes and a first len of 100, at becomes 112 and one record counts; a
  // second len of 50 gives 174, past the end, and the walk stops.
  for (uint64_t at = 0; at + sizeof(Header) <= size_;) {
    Header h;
    if (!ReadAt(fd_, &h, sizeof h, at) || h.magic != kMagic || h.len > kMaxRecord) break;
    at += sizeof h + h.len;
    if (at <= size_) ++records_;
  }
  return true;
}

bool RowSpool::Append(Kind kind, const void* data, uint32_t len) {
  if (!Open() || len > kMaxRecord) return false;
  if (size_ + sizeof(Header) + len > limit_) return false;
  std::vector<unsigned char> rec(sizeof(Header) + len);
  Header h{kMagic, kind, 0, len};
  std::memcpy(rec.data(), &h, sizeof h);
  if (len) std::memcpy(rec.data() + sizeof h, data, len);
  ssize_t n;
  do {
    n = ::write(fd_, rec.data(), rec.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(rec.size())) {
    // A cut record would spoil the ones behind it.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return false;
  }
  size_ += rec.size();
  ++records_;
  return true;
}

bool RowSpool::Peek(Record* out) {
  if (!Open() || read_ >= size_) return false;
  Header h;
  if (!ReadAt(fd_, &h, sizeof h, read_) || h.magic != kMagic || h.len > kMaxRecord ||
      read_ + sizeof h + h.len > size_) {
    // Unreadable from here on: start afresh rather than stall behind it.
    read_ = size_;
    records_ = 0;
    Pop();
    return false;
  }
  out->kind = static_cast<Kind>(h.kind);
  out->data.resize(h.len);
  if (h.len && !ReadAt(fd_, out->data.data(), h.len, read_ + sizeof h)) return false;
  next_ = read_ + sizeof h + h.len;
  return true;
}

void RowSpool::Pop() {
  // Only a successful Peek puts next_ ahead of read_, so a second Pop without a new Peek takes
  // nothing.
  if (next_ > read_) {
    read_ = next_;
    if (records_ > 0) --records_;
  }
  if (fd_ >= 0 && read_ >= size_ && size_ > 0) {
    if (::ftruncate(fd_, 0) == 0) size_ = 0;
    read_ = next_ = 0;
    records_ = 0;
  }
}

bool RowSpool::Empty() { return !Open() || read_ >= size_; }
