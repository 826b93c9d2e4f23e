// Whole-file virus scans of the file verification: a download's file read
// from its share and streamed to clamd, and the verdict under [scanner].
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scanner_settings.h"
#include "virus_scan.h"

// The settings as read at start ([scanner]).
void SetScannerSettings(const zel::ScannerSettings& s);
zel::ScannerSettings GetScannerSettings();

struct ScanVerdict {
  bool refuse = false;
  int reason = 0;         // FileReason: 0, or the scan's reason (also when passed by fail_closed = 0)
  std::string signature;  // what the scanner named
};
ScanVerdict VerdictOfScan(const zel::ScanResult& r, const zel::ScannerSettings& s);

// Where a download's file lies: smb://host/share/dir/file, pieces as split
// from its remote path and percent-encoded.
struct ShareFile {
  std::string host, share, dir, file, user, passwd;
};

// Streams the file to the scanner in a child process (the share reads'
// limits for peer, IPv4 network order), within timeout_ms in all: a scan not
// done by then is Unavailable. Empty when the share cannot give the file (it
// is missing, or the share refused): nothing was scanned. Counted in the
// metrics.
std::optional<zel::ScanResult> ScanShareFile(const ShareFile& f, uint32_t peer, const zel::ScannerSettings& s,
                                             int timeout_ms);
