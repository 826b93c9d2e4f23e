#include "pcap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr uint32_t kMagicMicros = 0xa1b2c3d4;
constexpr uint32_t kMagicNanos = 0xa1b23c4d;
constexpr size_t kPrefetchAhead = 4096;
constexpr uint32_t kMaxRecord = 256 * 1024;  // larger than any frame the attachment delivers

uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
}  // namespace

uint32_t PcapReader::Word(uint32_t v) const { return swapped_ ? Swap(v) : v; }

bool PcapReader::Read(void* out, size_t n) {
  if (mem_len_ - mem_pos_ < n) return false;
  std::memcpy(out, mem_ + mem_pos_, n);
  mem_pos_ += n;
  return true;
}

bool PcapReader::ReadHeader(std::string* error) {
  uint32_t h[6];
  if (!Read(h, sizeof(h))) {
    *error = "not a capture file (too short)";
    return false;
  }
  if (h[0] == kMagicMicros || h[0] == kMagicNanos) {
    swapped_ = false;
  } else if (Swap(h[0]) == kMagicMicros || Swap(h[0]) == kMagicNanos) {
    swapped_ = true;
  } else {
    *error = "not a capture file (unknown magic; pcapng is not read)";
    return false;
  }
  nanos_ = Word(h[0]) == kMagicNanos;
  snaplen_ = Word(h[4]);
  link_type_ = Word(h[5]) & 0x0fffffff;
  if (link_type_ != kLinkEthernet && link_type_ != kLinkRaw && link_type_ != kLinkRawIPv4) {
    *error = "link type " + std::to_string(link_type_) + " is neither Ethernet nor raw IPv4";
    return false;
  }
  return true;
}

PcapReader::~PcapReader() { Close(); }

void PcapReader::Close() {
  if (map_ != nullptr) munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
  copy_.clear();
  mem_ = nullptr;
  writable_ = nullptr;
  mem_len_ = mem_pos_ = 0;
  damaged_ = false;
}

bool PcapReader::Open(const std::string& path, std::string* error) {
  Close();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Populated at once: the whole file is read anyway, and one pass over the
    // page tables costs far less than a fault every few pages.
    void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                   fd, 0);
    if (m != MAP_FAILED) {
      madvise(m, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
      // Writable only now, so the population above read the pages in place;
      // a packet changed later costs a copy of its page alone.
      if (mprotect(m, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE) == 0)
        writable_ = static_cast<unsigned char*>(m);
      map_ = m;
      map_len_ = static_cast<size_t>(st.st_size);
    }
  }
  if (map_ == nullptr) {
    unsigned char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        *error = std::strerror(errno);
        close(fd);
        return false;
      }
      copy_.insert(copy_.end(), chunk, chunk + n);
    }
  }
  close(fd);
  if (map_ == nullptr) writable_ = copy_.data();
  mem_ = map_ != nullptr ? static_cast<const unsigned char*>(map_) : copy_.data();
  mem_len_ = map_ != nullptr ? map_len_ : copy_.size();
  return ReadHeader(error);
}

bool PcapReader::OpenMemory(const unsigned char* data, size_t len, std::string* error) {
  Close();
  mem_ = data;
  mem_len_ = len;
  return ReadHeader(error);
}

bool PcapReader::Next(PcapRecord* record) {
  // The records are read once, in order, from memory no cache holds yet:
  // ask for the bytes a few records on before they are needed.
  if (mem_len_ - mem_pos_ > kPrefetchAhead) __builtin_prefetch(mem_ + mem_pos_ + kPrefetchAhead);
  uint32_t h[4];
  if (!Read(h, sizeof(h))) return false;  // clean end (or a torn header)
  uint32_t caplen = Word(h[2]);
  if (caplen > kMaxRecord || mem_len_ - mem_pos_ < caplen) {
    damaged_ = true;
    return false;
  }
  record->seconds = Word(h[0]);
  record->original_length = Word(h[3]);
  record->data = std::span<const unsigned char>(mem_ + mem_pos_, caplen);
  record->writable = writable_ != nullptr ? writable_ + mem_pos_ : nullptr;
  mem_pos_ += caplen;
  // The next record's header and the packet headers after it, while this
  // packet is judged.
  __builtin_prefetch(mem_ + mem_pos_);
  __builtin_prefetch(mem_ + mem_pos_ + 64);
  return true;
}

int LocateNetworkHeader(uint32_t link_type, const unsigned char* frame, size_t len,
                        unsigned char mac[6]) {
  std::memset(mac, 0, 6);
  // IPv6 goes to the pipeline too, as the queues deliver it.
  if (link_type != kLinkEthernet)
    return len > 0 && ((frame[0] >> 4) == 4 || (frame[0] >> 4) == 6) ? 0 : -1;
  if (len < 14) return -1;
  std::memcpy(mac, frame + 6, 6);
  size_t off = 12;
  uint16_t type = static_cast<uint16_t>(frame[off] << 8 | frame[off + 1]);
  while ((type == 0x8100 || type == 0x88a8) && len >= off + 6) {  // VLAN tags
    off += 4;
    type = static_cast<uint16_t>(frame[off] << 8 | frame[off + 1]);
  }
  if (type != 0x0800 && type != 0x86dd) return -1;
  return static_cast<int>(off + 2);
}
