// Reading the first bytes of a file on a remote SMB share, for the download check.
#pragma once

// Reads up to size bytes from the start of smb://host/share/dir/file with the given
// user and password (never logged, never on a command line). share and dir are as
// split from a remote path ("/media", "/news" or ""). Returns the number of bytes
// read, or -1 when the share or the file cannot be reached or opened.
// With `digest`, the file is read to its end and its SHA-256 (32 bytes) goes
// there; -1 as well when it could not be read whole.
int ReadSmbFileHead(const char* host, const char* share, const char* dir, const char* file,
                    const char* user, const char* passwd, unsigned char* buf, int size,
                    int timeout_ms, unsigned char* digest = nullptr);
