/*
 * Checks a client that streams data to clamd, and the settings that switch it on. One helper takes
 * a scan through open, feed and finish and hands back the result; the tests run it against the
 * clamd named by ZEL_TEST_CLAMD_SOCKET, against a listener that stays silent and against paths
 * with no socket. Reply parsing is tested on plain strings, without a connection. The cases that
 * expect a signature need that clamd to be running with the Zel.Test.EICAR signature loaded.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scanner_settings.h"
#include "virus_scan.h"

namespace {

using namespace std::chrono_literals;
using zel::ScanOutcome;

// getenv gives null for an unset variable, and a std::string must not be built from null, hence
// the check.
std::string ClamdSocket() {
  const char* s = std::getenv("ZEL_TEST_CLAMD_SOCKET");
  return s ? s : "";
}

// The published EICAR test file, in two halves so that this source is not taken for it.
std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// A fixed seed gives the same bytes on every run, so a failing case can be repeated. Each byte is
// the low 8 bits of one generator value.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Feeds data in pieces of step bytes, as a stream arrives.
zel::ScanResult Scan(const std::string& socket, const std::string& data, size_t step, int64_t max_bytes,
                     std::chrono::milliseconds timeout = 5000ms) {
  zel::VirusScan scan(socket, timeout, max_bytes);
  // Finish is called even when Open fails or a Feed is refused, because the outcome comes from
  // there. With step 7 the 68 bytes of EICAR go out as nine pieces of 7 and one of 5. A step of 0
  // would never end the loop.
  if (scan.Open())
    for (size_t off = 0; off < data.size(); off += step)
      if (!scan.Feed(data.data() + off, std::min(step, data.size() - off))) break;
  return scan.Finish();
}

// A listener that never accepts nor reads: a hung scanner.
class SilentListener {
 public:
  SilentListener() {
    path_ = (std::filesystem::temp_directory_path() / ("zel-silent-" + std::to_string(::getpid()))).string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes a connect from the backlog without any accept, so a client gets through
    // and then waits. That makes this a hung scanner and not an absent one.
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentListener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(VirusScan, VerdictsOfTheRealScanner) {
  ASSERT_FALSE(ClamdSocket().empty());
  const std::string eicar = Eicar();
  const std::string inside = Noise(300000, 1) + eicar + Noise(200000, 2);
  struct Case {
    const char* what;
    std::string data;
    size_t step;
    int64_t max_bytes;
    ScanOutcome want;
    const char* signature;
  } cases[] = {
      {"a clean file", Noise(100000, 3), 4096, 1 << 20, ScanOutcome::Clean, ""},
      {"an empty file", "", 4096, 1 << 20, ScanOutcome::Clean, ""},
      {"the EICAR file in one piece", eicar, 4096, 1 << 20, ScanOutcome::Found, "Zel.Test.EICAR"},
      // The signature straddles pieces of 7 bytes.
      {"the EICAR file in small pieces", eicar, 7, 1 << 20, ScanOutcome::Found, "Zel.Test.EICAR"},
      {"EICAR inside a larger file", inside, 65536, 1 << 20, ScanOutcome::Found, "Zel.Test.EICAR"},
      {"beyond max_bytes", inside, 65536, 100000, ScanOutcome::TooLarge, ""},
      {"max_bytes exactly", eicar, 4096, static_cast<int64_t>(eicar.size()), ScanOutcome::Found,
       "Zel.Test.EICAR"},
      // The fixture's clamd takes 8 MiB in one stream.
      {"beyond the scanner's own limit", Noise(9 << 20, 4), 1 << 20, int64_t{64} << 20,
       ScanOutcome::TooLarge, ""},
  };
  // In the max_bytes case the second piece brings the total to 131072, past 100000 and well before
  // the signature at offset 300000. The 9 MiB case stays under its own 64 MiB max_bytes, so there
  // the too-large verdict has to come from clamd.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zel::ScanResult r = Scan(ClamdSocket(), c.data, c.step, c.max_bytes);
    EXPECT_EQ(zel::ScanOutcomeName(r.outcome), zel::ScanOutcomeName(c.want)) << r.detail;
    EXPECT_EQ(r.signature.substr(0, std::string(c.signature).size()), c.signature);
  }
}

TEST(VirusScan, AnAbsentOrHungScannerIsUnavailableWithinTheTimeOut) {
  // Must live until the last Ping below, since its destructor removes the socket file.
  SilentListener silent;
  struct Case {
    const char* what;
    std::string socket;
    std::string data;
  } cases[] = {
      {"no socket", "/nonexistent/clamd.sock", "x"},
      {"a path too long for a socket", std::string(200, 'a'), "x"},
      {"a listener that never answers", silent.path(), Eicar()},
      // More than the socket buffers take: the send itself must give up.
      {"a listener that never reads", silent.path(), Noise(8 << 20, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zel::ScanResult r = Scan(c.socket, c.data, 1 << 18, int64_t{64} << 20, 300ms);
    EXPECT_EQ(zel::ScanOutcomeName(r.outcome), "unavailable");
    EXPECT_FALSE(r.detail.empty());
  }
  EXPECT_FALSE(zel::VirusScan::Ping(silent.path(), 200ms));
  EXPECT_FALSE(zel::VirusScan::Ping("/nonexistent/clamd.sock", 200ms));
}

TEST(VirusScan, PingIsAnsweredByTheRealScanner) {
  EXPECT_TRUE(zel::VirusScan::Ping(ClamdSocket(), 2000ms));
}

TEST(VirusScan, ScansOnSeveralThreadsAreIndependent) {
  const std::string eicar = Eicar(), clean = Noise(50000, 6);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed. The elements are int on purpose:
  // vector<bool> packs its bits, and neighbouring threads would then race on one word.
  std::vector<int> found(6, 0), clean_ok(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        found[t] += Scan(ClamdSocket(), Noise(1000, t) + eicar, 512, 1 << 20).outcome == ScanOutcome::Found;
        clean_ok[t] += Scan(ClamdSocket(), clean, 4096, 1 << 20).outcome == ScanOutcome::Clean;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(found[t], 5);
    EXPECT_EQ(clean_ok[t], 5);
  }
}

TEST(ScanReply, RepliesAreRead) {
  struct Case {
    const char* reply;
    const char* outcome;
    const char* signature;
  } cases[] = {
      {"stream: OK", "clean", ""},
      {"stream: Win.Test.X FOUND", "found", "Win.Test.X"},
      {"stream: Name With Spaces FOUND\n", "found", "Name With Spaces"},
      {"INSTREAM size limit exceeded. ERROR", "too large", ""},
      {"stream: FOUND", "unavailable", ""},
      {"stream: lstat() failed. ERROR", "unavailable", ""},
      {"UNKNOWN COMMAND", "unavailable", ""},
      {"", "unavailable", ""},
  };
  // An ERROR reply is too large just for the size limit; the lstat failure is unavailable. FOUND
  // without a name before it does not count as a detection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    zel::ScanResult r = zel::ParseScanReply(c.reply);
    EXPECT_EQ(zel::ScanOutcomeName(r.outcome), c.outcome);
    EXPECT_EQ(r.signature, c.signature);
  }
}

TEST(ScannerSettings, ModeAndLimitsFromTheSection) {
  struct Case {
    const char* mode;
    std::string socket;
    bool on;
  } cases[] = {
      {"off", ClamdSocket(), false},
      {"clamd", "/nonexistent/clamd.sock", true},
      {"", ClamdSocket(), true},  // the socket is there at start
      {"", "/nonexistent/clamd.sock", false},
      {"", "/tmp", false},  // a folder is no socket
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.socket);
    zel::Conf conf;
    conf.Set("scanner", "mode", c.mode);
    conf.Set("scanner", "socket", c.socket);
    EXPECT_EQ(zel::ReadScannerSettings(conf).on, c.on);
  }
  zel::Conf conf;
  zel::ScannerSettings d = zel::ReadScannerSettings(conf);
  EXPECT_EQ(d.socket, "/run/clamav/clamd.ctl");
  EXPECT_TRUE(d.fail_closed);
  EXPECT_EQ(d.timeout, 5000ms);
  EXPECT_EQ(d.max_bytes, 100 << 20);
  conf.Set("scanner", "fail_closed", "0");
  conf.Set("scanner", "timeout_ms", "0");
  EXPECT_FALSE(zel::ReadScannerSettings(conf).fail_closed);
  // A time-out of 0 is raised to 100 ms, not taken as no limit.
  EXPECT_EQ(zel::ReadScannerSettings(conf).timeout, 100ms);
  // Comes last because an unknown mode makes the whole read throw, whatever the other keys hold.
  conf.Set("scanner", "mode", "yes");
  EXPECT_THROW(zel::ReadScannerSettings(conf), zel::ConfError);
}

}  // namespace
