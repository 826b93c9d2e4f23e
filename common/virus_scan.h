// One whole-file scan by clamd over its local socket (INSTREAM): opened, fed
// the file's bytes as they come, finished with the verdict. Every step waits
// at most the time-out, so a slow or hung scanner never holds the caller
// longer. One object per file; objects share nothing and may live on
// different threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel {

enum class ScanOutcome {
  Clean,        // the scanner found nothing
  Found,        // the scanner named a signature
  Unavailable,  // no socket, refused, too slow, or a reply that makes no sense
  TooLarge,     // beyond max_bytes or the scanner's own stream limit
};

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::Unavailable;
  std::string signature;  // for Found: the name the scanner gave
  std::string detail;     // for Unavailable: why, for the debug log
};

// The words of an outcome as logs and metrics name it.
std::string_view ScanOutcomeName(ScanOutcome o);

class VirusScan {
 public:
  VirusScan(std::string socket_path, std::chrono::milliseconds timeout, int64_t max_bytes);
  ~VirusScan();
  VirusScan(const VirusScan&) = delete;
  VirusScan& operator=(const VirusScan&) = delete;

  // Connects and starts the stream. False when the scanner cannot be reached
  // (Finish then tells why).
  bool Open();
  // Streams n more bytes. False once the outcome is settled (too large, or
  // the scanner went away); later calls change nothing.
  bool Feed(const void* data, size_t n);
  // Ends the stream and reads the verdict; the connection is closed after.
  ScanResult Finish();

  int64_t BytesFed() const { return fed_; }

  // PING / PONG within timeout: whether the scanner answers at all.
  static bool Ping(const std::string& socket_path, std::chrono::milliseconds timeout);

 private:
  bool Fail(ScanOutcome o, std::string detail);
  bool SendAll(const void* head, size_t head_len, const void* data, size_t n);
  // The reply up to its terminating NUL (or the peer's close); false on time-out.
  bool ReadReply(std::string* out);
  void Close();

  std::string path_;
  std::chrono::milliseconds timeout_;
  int64_t max_bytes_;
  int fd_ = -1;
  int64_t fed_ = 0;
  bool settled_ = false;
  ScanResult result_;
};

// Reads a reply to INSTREAM ("stream: OK", "stream: NAME FOUND",
// "INSTREAM size limit exceeded. ERROR", other errors).
ScanResult ParseScanReply(std::string_view reply);

}  // namespace zel
