// Share access through libsmbclient. Records keep remote paths in UNC form
// (\\host\share\dir\file); this layer maps them to smb://host/share/dir/file.
//
// Each thread has its own client context, made on first use and freed when the
// thread ends; a handle must be used on the thread that opened it. Credentials
// given to ConnectShare are kept per host for every thread, as a session-wide
// connection would be.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hadlex {

// True for a path that starts with two backslashes (or slashes).
bool IsUncPath(std::string_view path);
// \\host\share\dir\file -> smb://host/share/dir/file; '\' and '/' both separate.
std::string UncToUrl(std::string_view unc);
// smb://host/share/dir/file -> \\host\share\dir\file.
std::string UrlToUnc(std::string_view url);
// The host of a UNC path ("" when it is not one).
std::string UncHost(std::string_view unc);

// The share connection: forgets any earlier credentials for the server
// ("\\" + host), treats "NULL" as empty, then makes up to 3 attempts to reach
// the server. 1 connected, 0 failed (LastShareError tells why).
int ConnectShare(std::string_view server, std::string_view user, std::string_view password);
// Forgets the credentials of a server.
void CancelShareConnection(std::string_view server);

// errno of the last failed call on this thread, and its text.
int LastShareError();
std::string ShareErrorText(int error);
// What a failed connection means to a user, in plain Chinese ("用户名或密码错误",
// "无法连接到主机", ...); the system's text goes to the log beside it.
std::string PlainShareErrorText(int error);

struct ShareInfo {
  std::string name;     // also names ending in '$'
  unsigned type = 0;    // libsmbclient entry type (disk share, printer, IPC, ...)
  std::string comment;
};
// Shares of a host. False on failure.
bool ListShares(std::string_view host, std::vector<ShareInfo>& out);

struct FileStat {
  int64_t size = 0;
  int64_t modified = 0;  // seconds since the epoch
  int64_t created = 0;   // creation (birth) time where one is kept
  int64_t accessed = 0;
  bool isFolder = false;
  bool readOnly = false;
};

struct DirEntry {
  std::string name;
  bool isFolder = false;
  FileStat stat;  // filled when the listing could stat the entry
};

// Every path below may be a UNC path or a local one; local paths use the
// ordinary file system, so callers need not tell them apart.
// A share's creation time takes a folder listing; withCreation false leaves
// it at the change time.
bool StatPath(std::string_view path, FileStat& out, bool withCreation = true);
bool PathExists(std::string_view path);
// Entries of a folder without "." and "..".
bool ListDirectory(std::string_view folder, std::vector<DirEntry>& out);
bool MakeDirectory(std::string_view folder);
bool RemoveFile(std::string_view path);  // clears read-only first
bool RemoveDirectory(std::string_view folder);
bool RenamePath(std::string_view from, std::string_view to);
bool ClearReadOnly(std::string_view path);

// An open file, local or remote; closes itself. Modes as fopen: "rb", "wb+",
// "ab+", "rb+".
class ShareFile {
 public:
  ShareFile();
  ~ShareFile();
  ShareFile(ShareFile&&) noexcept;
  ShareFile& operator=(ShareFile&&) noexcept;
  ShareFile(const ShareFile&) = delete;
  ShareFile& operator=(const ShareFile&) = delete;

  bool Open(std::string_view path, std::string_view mode);
  bool IsOpen() const;
  // Bytes read or written, -1 on error. Write writes all or fails.
  int64_t Read(void* buf, size_t n);
  int64_t Write(const void* buf, size_t n);
  // whence as lseek: SEEK_SET, SEEK_CUR, SEEK_END. New offset or -1.
  int64_t Seek(int64_t offset, int whence);
  int64_t Tell();
  int64_t Size();
  bool Truncate(int64_t length);
  bool Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hadlex
