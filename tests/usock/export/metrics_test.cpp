// The metrics endpoint: what it serves passes promtool's checks, the engine's
// page and the kernel's queue statistics show up, and the HTTP side answers
// only GET /metrics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "daemon_counters.h"
#include "engine_metrics.h"
#include "metrics.h"
#include "prom_text.h"
#include "zel_codes.h"
#include "zel_conf.h"

namespace {

// promtool's verdict on a text; empty when it passed.
std::string Promtool(const std::string& text) {
  // The text is handed over through a temporary file, because popen opens one direction and that
  // one is needed to read the verdict.
  char path[] = "/tmp/zel-metrics.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // promtool reads the metrics from its standard input; its error output joins the standard output
  // so that the pipe catches its complaints.
  std::string cmd = std::string("promtool check metrics <") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  // This is a wait status, not an exit code: exit code 3 shows up as 768. A failed popen gives -1,
  // and a shell that finds no promtool ends with a non-zero status, so a missing tool fails the
  // test.
  int rc = p ? pclose(p) : -1;
  unlink(path);
  return rc == 0 ? std::string() : "promtool rc=" + std::to_string(rc) + ": " + out;
}

// Gives each test its own folder, a configuration pointing into it and counters set back to zero.
// A test may add an engine page with MakePage or start the server; TearDown clears up both.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zel-metrics-dir.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The path of the engine's page is derived from this setting, so the page too lies in the
    // test's folder and a real engine on the host is not picked up.
    conf_.Set("paths", "channel_socket", dir_ + "/engine.sock");
    // Port 0 lets the kernel choose a free port; tests ask MetricsServerPort for the one it got.
    conf_.Set("metrics", "port", "0");
    // The daemon counters outlive a single test, so without this the exact values expected below
    // would depend on which tests ran before.
    ResetDaemonCounters();
  }
  void TearDown() override {
    // Runs after each test, also where no server was started or the test has already stopped it.
    StopMetricsServer();
    if (page_) munmap(page_, sizeof(EngineCounters));
    std::filesystem::remove_all(dir_);
  }
  // An engine page as the engine publishes it.
  EngineCounters* MakePage(uint64_t pid) {
    // Creates the file, maps it shared and fills in the header. Values a test writes through the
    // returned pointer later show up in the next RenderMetrics call. The pointer is good until
    // TearDown unmaps the page.
    std::string path = EngineCountersPath(conf_.Str("paths", "channel_socket"));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640);
    // The new file is empty, and touching a mapping beyond the end of its file raises SIGBUS, so
    // it gets its full size first.
    EXPECT_EQ(ftruncate(fd, sizeof(EngineCounters)), 0);
    void* m = mmap(nullptr, sizeof(EngineCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    page_ = new (m) EngineCounters{};
    page_->version = kEngineCountersVersion;
    page_->pid = pid;
    // Stored last, so a reader that finds the magic value finds version and pid already in place.
    page_->magic.store(kEngineCountersMagic);
    return page_;
  }
  std::string dir_;
  zel::Conf conf_;
  EngineCounters* page_ = nullptr;
};

TEST_F(Metrics, TheWholeOutputPassesPromtoolWithAndWithoutAnEngine) {
  CountFrameReceived(21);
  CountRowsWritten(LogTable::kPackets, 10);
  CountCommandRequest(16);
  // The buckets are cumulative: 0.003 counts in le="0.005" and in all larger ones, while 7 is
  // beyond that bucket. Hence 1 at 0.005 and 2 at +Inf.
  ObserveVerifyLatency(0.003);
  ObserveVerifyLatency(7);
  // The first argument is the outcome. The two outcomes not counted here, clean and too_large,
  // must still appear with the value 0.
  CountScan(1, 0.02);  // found
  CountScan(2, 3);     // unavailable
  // Rendered before a page exists: the daemon's own counters are served and the engine is reported
  // as down.
  std::string without = RenderMetrics(conf_);
  EXPECT_EQ(Promtool(without), "");
  EXPECT_NE(without.find("zel_engine_up 0\n"), std::string::npos);
  EXPECT_NE(without.find("zel_daemon_frames_received_total{type=\"21\"} 1\n"), std::string::npos);
  EXPECT_NE(without.find("zel_daemon_rows_written_total{table=\"t_datapacketlog\"} 10\n"), std::string::npos);
  EXPECT_NE(without.find("zel_daemon_command_requests_total{type=\"16\"} 1\n"), std::string::npos);
  EXPECT_NE(without.find("zel_daemon_verify_duration_seconds_bucket{le=\"0.005\"} 1\n"), std::string::npos);
  EXPECT_NE(without.find("zel_daemon_verify_duration_seconds_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
  EXPECT_NE(without.find("zel_daemon_verify_duration_seconds_count 2\n"), std::string::npos);
  for (const char* line : {"zel_daemon_scans_total{outcome=\"clean\"} 0\n", "zel_daemon_scans_total{outcome=\"found\"} 1\n",
                           "zel_daemon_scans_total{outcome=\"unavailable\"} 1\n",
                           "zel_daemon_scans_total{outcome=\"too_large\"} 0\n",
                           "zel_daemon_scan_duration_seconds_bucket{le=\"0.025\"} 1\n",
                           "zel_daemon_scan_duration_seconds_count 2\n"})
    EXPECT_NE(without.find(line), std::string::npos) << line;

  // The test's own pid stands in for the engine's, since the page counts as up while its process
  // is alive.
  EngineCounters* p = MakePage(static_cast<uint64_t>(getpid()));
  p->packets_judged = 100;
  p->packets_dropped = 7;
  // The index is the reason code itself and comes out as the code label, with its name beside it:
  // 5 is firewall.
  p->dropped_by_reason[5] = 4;
  // The first index, 1, comes out as a refused smb transfer; the second is the reason code.
  p->file_decisions[1][2] = 3;
  p->dropped_by_reason[PKT_VIRUS_FOUND] = 1;
  p->file_decisions[1][FILE_VIRUS_FOUND] = 1;
  p->transfers_tracked[kSlotSmb2] = 2;
  p->dropped_by_reason[PKT_HASH_DENIED] = 6;
  p->file_decisions[1][FILE_HASH_DENIED] = 5;
  p->hash_list_entries[0] = 100000;
  std::string with = RenderMetrics(conf_);
  EXPECT_EQ(Promtool(with), "");
  for (const char* line : {"zel_engine_up 1\n", "zel_engine_packets_judged_total 100\n",
                           "zel_engine_packets_dropped_total{code=\"5\",reason=\"firewall\"} 4\n",
                           "zel_engine_file_decisions_total{protocol=\"smb\",action=\"refused\",code=\"2\","
                           "reason=\"content_signature\"} 3\n",
                           "zel_engine_transfers_tracked{analyser=\"smb2\"} 2\n",
                           "zel_engine_packets_dropped_total{code=\"30\",reason=\"hash_denied\"} 6\n",
                           "zel_engine_file_decisions_total{protocol=\"smb\",action=\"refused\",code=\"9\","
                           "reason=\"hash_denied\"} 5\n",
                           "zel_engine_hash_list_entries{list=\"deny\"} 100000\n",
                           "zel_engine_packets_dropped_total{code=\"31\",reason=\"virus_found\"} 1\n",
                           "zel_engine_file_decisions_total{protocol=\"smb\",action=\"refused\",code=\"10\","
                           "reason=\"virus_found\"} 1\n"})
    EXPECT_NE(with.find(line), std::string::npos) << line;
  // Every name carries the prefix.
  for (size_t pos = 0; pos < with.size(); pos = with.find('\n', pos) + 1) {
    // Takes one line without its newline. The loop relies on the text ending in a newline: find
    // would otherwise return npos, and npos plus one is 0, the start of the text.
    std::string_view l(with.data() + pos, with.find('\n', pos) - pos);
    if (l.rfind("# ", 0) == 0) l.remove_prefix(7);  // "# HELP " / "# TYPE "
    EXPECT_EQ(l.rfind("zel_", 0), 0u) << l;
  }
}

TEST_F(Metrics, APageOfAStoppedEngineIsNotShownAsUp) {
  pid_t child = fork();
  // _exit skips the exit handlers and the buffered output that the child inherited from the test
  // process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, a finished child still holds its pid as a zombie; after this the pid
  // belongs to no process.
  waitpid(child, nullptr, 0);
  // The page is valid in all but its pid, so the dead process alone must make the engine count as
  // down.
  MakePage(static_cast<uint64_t>(child))->packets_judged = 5;
  std::string out = RenderMetrics(conf_);
  EXPECT_NE(out.find("zel_engine_up 0\n"), std::string::npos);
  // The old values are left out altogether, so that a stopped engine's last numbers do not pass
  // for current ones.
  EXPECT_EQ(out.find("zel_engine_packets_judged_total"), std::string::npos);
}

TEST(NfqueueStats, KernelDropsOfTheEnginesQueuesOnly) {
  // Laid out like the kernel's nfnetlink_queue table: the first column is the queue, the sixth
  // counts packets dropped because the queue was full, the seventh those that could not be passed
  // on over netlink.
  const char* proc =
      "    0  12345     0 2 65535     3     4      100 1\n"
      "    1  12346     0 2 65535     0     9      200 1\n"
      "    7  99999     0 2 65535    50    50      300 1\n";
  PromWriter w;
  // The range 0, 2 takes in queues 0 and 1; queue 7 belongs to some other program.
  RenderNfqueueStats(w, proc, 0, 2);
  const std::string& t = w.Text();
  EXPECT_NE(t.find("zel_engine_nfqueue_dropped_total{queue=\"0\",cause=\"queue_full\"} 3\n"), std::string::npos) << t;
  EXPECT_NE(t.find("zel_engine_nfqueue_dropped_total{queue=\"1\",cause=\"netlink\"} 9\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("queue=\"7\""), std::string::npos) << t;
}

// Sends one request and reads until the server closes the connection, so it depends on the server
// closing after its answer. A failed connect returns a text that matches no status line expected
// by the callers.
std::string Http(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "no connection";
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
  // test program.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST_F(Metrics, TheEndpointServesGetMetricsOnly) {
  ASSERT_EQ(StartMetricsServer(conf_), 0);
  int port = MetricsServerPort();
  ASSERT_GT(port, 0);
  std::string ok = Http(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok.substr(0, 200);
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  // The four characters skipped are the blank line between header and body.
  std::string body = ok.substr(ok.find("\r\n\r\n") + 4);
  EXPECT_EQ(Promtool(body), "");
  EXPECT_EQ(Http(port, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  // The path is right and the method wrong, which must give 405 and not the 404 of an unknown
  // path.
  EXPECT_EQ(Http(port, "POST /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
  // A client that never finishes its request does not hold the endpoint.
  int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(Http(port, "GET /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  close(idle);
  StopMetricsServer();
  // Port 0 means that no server is running.
  EXPECT_EQ(MetricsServerPort(), 0);
}

// Connections that say nothing or send half a request each wait out their own
// time-out; scrapes beside them are answered at once.
TEST_F(Metrics, SilentAndHalfSentRequestsDelayNoScrape) {
  ASSERT_EQ(StartMetricsServer(conf_), 0);
  int port = MetricsServerPort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Returns whether a 200 came back and how many milliseconds it took. A failed connect or a
  // time-out leaves the text empty and counts as not answered.
  auto timed_scrape = [&] {
    auto t0 = std::chrono::steady_clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{3, 0};  // the client gives up after 3 s
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = "GET /metrics HTTP/1.0\r\n\r\n";
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return std::make_pair(out.rfind("HTTP/1.1 200", 0) == 0, ms);
  };
  double alone = 0;
  // The slowest of five scrapes without other connections is the yardstick for the ratio printed
  // below.
  for (int i = 0; i < 5; ++i) alone = std::max(alone, timed_scrape().second);
  std::vector<int> holders;
  for (int i = 0; i < 51; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (i > 0) send(fd, "GET /metr", 9, MSG_NOSIGNAL);  // the first says nothing
    holders.push_back(fd);
  }
  int ok = 0;
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    auto [answered, ms] = timed_scrape();
    ok += answered;
    worst = std::max(worst, ms);
  }
  EXPECT_EQ(ok, 20);
  // A server that waited for the held connections one after another would go past this limit.
  EXPECT_LT(worst, 1000.0);
  std::printf("scrapes beside 1 silent and 50 half-sent requests: %d of 20 answered, max %.1f ms (%.1f x alone)\n",
              ok, worst, worst / std::max(alone, 0.01));
  // A half-sent request is closed once its time is up.
  char byte;
  timeval tv{5, 0};
  setsockopt(holders[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // 0 means the server closed the connection without sending anything; the client's own time-out
  // would give -1.
  EXPECT_EQ(recv(holders[1], &byte, 1, 0), 0);
  for (int fd : holders) close(fd);
}

TEST_F(Metrics, OffSwitchAndABadAddress) {
  conf_.Set("metrics", "enabled", "0");
  // Switched off is a valid setting, so starting succeeds but opens no port.
  EXPECT_EQ(StartMetricsServer(conf_), 0);
  EXPECT_EQ(MetricsServerPort(), 0);
  conf_.Set("metrics", "enabled", "1");
  conf_.Set("metrics", "listen", "localhost:x");
  EXPECT_EQ(StartMetricsServer(conf_), -1);
}

}  // namespace
