// The SHA-256 and size of a file as a transfer's data pass, fed by file
// offset. Only bytes that follow on from those already hashed are taken; a
// hole, an overlap or data let through unread leave the hash of the bytes
// before and mark it partial, since it can no longer be the file's.
// A value-initialised FileHash is an empty, unstarted hash (no allocation).
#pragma once

#include <cstdint>
#include <openssl/sha.h>

#include "zel_records.h"

inline constexpr int kFileHashBytes = 32;

struct FileHash {
  SHA256_CTX ctx;     // valid once started
  uint64_t size;      // bytes hashed, from offset 0 on
  uint8_t started;
  uint8_t partial;
  uint8_t ended;      // the file's end was seen after the bytes hashed
  uint8_t unhashed;   // hashing was off at the first byte: only the size is counted
  uint32_t entry_no;  // the file log entry that an end entry completes, 0 none
};

// Whether file data are hashed at all ([engine] file_hash, on by default);
// off, only their size is counted. A file keeps what was in force at its
// first byte.
void SetFileHashing(bool on);
bool FileHashing();

// Data at file offset `offset`: hashed when it follows on from the bytes
// hashed, else the hash turns partial. `hash`: whether a file starting here
// is hashed (a deny list needs it whatever the setting).
void FileHashAdd(FileHash& h, uint64_t offset, const unsigned char* data, uint32_t len,
                 bool hash = FileHashing());
// Bytes of the file went by unread (the kernel let them through).
void FileHashUnseen(FileHash& h);
// The file ended here; the hash is whole if nothing went missing.
void FileHashEnd(FileHash& h);
// The digest of the bytes hashed so far; the hash may go on afterwards.
void FileHashDigest(const FileHash& h, unsigned char out[kFileHashBytes]);
FileHashState FileHashStateOf(const FileHash& h);
