#include "file_scan.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "daemon_counters.h"
#include "debuglog.h"
#include "share_reads.h"
#include "smb_head.h"
#include "usr_to_terminal.h"
#include "zel_codes.h"

namespace {

std::mutex g_ScannerLock;
zel::ScannerSettings g_Scanner;

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The child's reports: 'O' once the file is open, then the outcome's digit,
// the signature, a newline and the detail.
constexpr int kReportSize = 512;

// In the child: the whole scan.
int ScanJob(const ShareFile& f, const zel::ScannerSettings& s, int step_ms, int out) {
  zel::VirusScan scan(s.socket, s.timeout, s.max_bytes);
  bool too_large = false;
  auto opened = [&](int64_t size) {
    WriteAll(out, "O");
    // A file known to be beyond the limit is not read at all.
    if (size > s.max_bytes) {
      too_large = true;
      return false;
    }
    return scan.Open();
  };
  auto sink = [&](const unsigned char* p, size_t n) { return scan.Feed(p, n); };
  int read = ReadSmbFile(f.host.c_str(), f.share.c_str(), f.dir.c_str(), f.file.c_str(), f.user.c_str(),
                         f.passwd.c_str(), step_ms, opened, sink);
  if (read < 0) return -1;
  zel::ScanResult r;
  if (too_large) {
    r.outcome = zel::ScanOutcome::TooLarge;
  } else if (read > 0) {
    // Part of a file is no verdict on it.
    r.detail = "the share read failed part-way";
  } else {
    r = scan.Finish();
  }
  WriteAll(out, std::string(1, static_cast<char>('0' + static_cast<int>(r.outcome))) + r.signature.substr(0, 200) +
                    "\n" + r.detail.substr(0, 200));
  return 0;
}

}  // namespace

void SetScannerSettings(const zel::ScannerSettings& s) {
  std::lock_guard<std::mutex> lock(g_ScannerLock);
  g_Scanner = s;
}

zel::ScannerSettings GetScannerSettings() {
  std::lock_guard<std::mutex> lock(g_ScannerLock);
  return g_Scanner;
}

ScanVerdict VerdictOfScan(const zel::ScanResult& r, const zel::ScannerSettings& s) {
  ScanVerdict v;
  switch (r.outcome) {
    case zel::ScanOutcome::Clean: return v;
    case zel::ScanOutcome::Found:
      v.refuse = true;
      v.reason = FILE_VIRUS_FOUND;
      v.signature = r.signature;
      return v;
    case zel::ScanOutcome::Unavailable: v.reason = FILE_SCANNER_UNAVAILABLE; break;
    case zel::ScanOutcome::TooLarge: v.reason = FILE_SCAN_TOO_LARGE; break;
  }
  v.refuse = s.fail_closed;
  return v;
}

std::optional<zel::ScanResult> ScanShareFile(const ShareFile& f, uint32_t peer, const zel::ScannerSettings& s,
                                             int timeout_ms) {
  const auto started = std::chrono::steady_clock::now();
  int step_ms = GetSmbHeadTimeoutMs();
  unsigned char report[kReportSize];
  bool late = false;
  int got = RunShareJobWithin(
      peer, [&](int out) { return ScanJob(f, s, step_ms, out); }, report, sizeof report, timeout_ms, &late);
  // A file the share says it cannot give is not scanned; one not scanned in
  // time is a scanner too slow, whatever held it up.
  if (got <= 0 && !late) return std::nullopt;
  zel::ScanResult r;
  if (got >= 2) {
    std::string text(reinterpret_cast<const char*>(report) + 2, static_cast<size_t>(got - 2));
    int code = report[1] - '0';
    if (code >= 0 && code <= static_cast<int>(zel::ScanOutcome::TooLarge)) {
      r.outcome = static_cast<zel::ScanOutcome>(code);
      size_t nl = text.find('\n');
      r.signature = text.substr(0, nl);
      r.detail = nl == std::string::npos ? "" : text.substr(nl + 1);
    }
  } else {
    r.detail = late ? "the scan was not done within the verification's time" : "the scan ended without a verdict";
  }
  CountScan(static_cast<int>(r.outcome),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (r.outcome == zel::ScanOutcome::Unavailable)
    WriteUserDebugLog(("virus scanner unavailable: " + r.detail).c_str());
  return r;
}
