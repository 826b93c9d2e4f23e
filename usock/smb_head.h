// Reading the first bytes of a file on a remote SMB share, for the download check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Reads up to size bytes from the start of smb://host/share/dir/file with the given
// user and password (never logged, never on a command line). share and dir are as
// split from a remote path ("/media", "/news" or ""). Returns the number of bytes
// read, or -1 when the share or the file cannot be reached or opened.
// With `digest`, the file is read to its end and its SHA-256 (32 bytes) goes
// there; -1 as well when it could not be read whole.
int ReadSmbFileHead(const char* host, const char* share, const char* dir, const char* file,
                    const char* user, const char* passwd, unsigned char* buf, int size,
                    int timeout_ms, unsigned char* digest = nullptr);

// Reads smb://host/share/dir/file whole: opened(size) once it is open (size
// -1 when unknown), then sink(bytes, n) for each piece in order; either
// returning false ends the read. 0 once opened and read to its end (or ended
// by a callback), 1 when a read failed part-way, -1 when the share or the
// file cannot be reached or opened (errno tells which).
int ReadSmbFile(const char* host, const char* share, const char* dir, const char* file, const char* user,
                const char* passwd, int timeout_ms, const std::function<bool(int64_t size)>& opened,
                const std::function<bool(const unsigned char*, size_t)>& sink);
