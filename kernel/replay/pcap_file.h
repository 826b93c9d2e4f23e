// Reading classic capture files (the format tcpdump writes).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkRaw = 101;       // raw IP
inline constexpr uint32_t kLinkRawIPv4 = 228;

struct PcapRecord {
  int64_t seconds = 0;             // capture time, seconds since 1970
  uint32_t original_length = 0;
  // The captured bytes, in the reader's mapping of the file: valid until the
  // reader is closed or opened again.
  std::span<const unsigned char> data;
  // The same bytes, changeable in place when the reader owns them (its
  // private mapping copies a changed page on write; the file never changes);
  // null when they are the caller's memory.
  unsigned char* writable = nullptr;
};

class PcapReader {
 public:
  PcapReader() = default;
  ~PcapReader();
  PcapReader(const PcapReader&) = delete;
  PcapReader& operator=(const PcapReader&) = delete;

  // Opens `path` (mapped, not read record by record); false with `error` set
  // when it is not a capture we read.
  bool Open(const std::string& path, std::string* error);
  // Same from memory, which must outlive the reader's use (fuzzing, tests).
  bool OpenMemory(const unsigned char* data, size_t len, std::string* error);
  // Next record; false at the end or at a truncated/implausible record.
  bool Next(PcapRecord* record);
  uint32_t LinkType() const { return link_type_; }
  // Set when reading stopped at a damaged record rather than the clean end.
  bool Damaged() const { return damaged_; }

 private:
  bool ReadHeader(std::string* error);
  bool Read(void* out, size_t n);
  uint32_t Word(uint32_t v) const;

  void Close();

  void* map_ = nullptr;  // the mapped file, map_len_ bytes
  size_t map_len_ = 0;
  std::vector<unsigned char> copy_;  // a file that cannot be mapped (a pipe), read whole
  const unsigned char* mem_ = nullptr;
  unsigned char* writable_ = nullptr;  // mem_ when the reader may change it
  size_t mem_len_ = 0, mem_pos_ = 0;
  bool swapped_ = false, nanos_ = false, damaged_ = false;
  uint32_t link_type_ = 0, snaplen_ = 0;
};

// Where the IPv4 or IPv6 header starts in a captured frame of `link_type`,
// and the source MAC (zero for raw captures). -1 when the frame carries neither.
int LocateNetworkHeader(uint32_t link_type, const unsigned char* frame, size_t len,
                        unsigned char mac[6]);
