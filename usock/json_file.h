// The JSON-lines export file. Rotated by size with a bounded number of old
// files (FILE.1 newest .. FILE.N oldest); with max_bytes 0 it never rotates
// itself and is left to logrotate: every write appends (O_APPEND), so a
// `copytruncate` rotation loses nothing and leaves no hole.
#pragma once

#include <string>
#include <string_view>

class JsonLinesFile {
 public:
  JsonLinesFile(std::string path, long long max_bytes, int keep_files);
  ~JsonLinesFile();
  JsonLinesFile(const JsonLinesFile&) = delete;
  JsonLinesFile& operator=(const JsonLinesFile&) = delete;

  // Appends one line (a newline is added). False when the file cannot be
  // opened or written; the next call tries again.
  bool Write(std::string_view line);
  // Appends `lines`, each already ending in a newline, with one write (the
  // size check is made once, before it). False as for Write; a write cut
  // short (a full disk) is taken back, so the file never holds part of it.
  bool WriteBlock(std::string_view lines);
  const std::string& Path() const { return path_; }
  // errno of the last failed write.
  int LastErrno() const { return last_errno_; }

 private:
  bool Open();
  void Rotate();
  std::string path_;
  long long max_bytes_;
  int keep_files_;
  int fd_ = -1;
  long long size_ = 0;
  int last_errno_ = 0;
};
