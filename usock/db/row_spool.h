// Log rows the database could not take, kept on disk in arrival order until it
// can: one file (mode 0600, in a folder only its owner may enter), records
// appended whole or not at all, read back from the oldest. Bounded in bytes:
// a record that does not fit is refused and the caller counts it dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class RowSpool {
 public:
  enum Kind : uint16_t { kEvent = 1, kPackets = 2 };
  struct Record {
    Kind kind;
    std::vector<unsigned char> data;
  };

  // An empty path keeps nothing (every Append fails).
  RowSpool(std::string path, uint64_t limit_bytes);
  ~RowSpool();
  RowSpool(const RowSpool&) = delete;
  RowSpool& operator=(const RowSpool&) = delete;

  // False when the record is not kept (no file, full, or the write failed:
  // then the file is cut back to where it was).
  bool Append(Kind kind, const void* data, uint32_t len);
  // The oldest record not yet taken; false when there is none. A record that
  // cannot be read whole ends the spool (what follows it is dropped).
  bool Peek(Record* out);
  // Takes the record Peek gave; once all are taken the file is emptied.
  void Pop();
  bool Empty();
  // Records kept and not yet taken (counted since the file was opened).
  uint64_t records() const { return records_; }
  const std::string& path() const { return path_; }
  uint64_t limit() const { return limit_; }

 private:
  bool Open();

  std::string path_;
  uint64_t limit_;
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes in the file
  uint64_t read_ = 0;  // offset of the oldest record not taken
  uint64_t next_ = 0;  // offset behind the peeked record
  uint64_t records_ = 0;
};
