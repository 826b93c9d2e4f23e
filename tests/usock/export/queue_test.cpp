// The export queues: the intake never waits, a full queue drops and counts,
// and a sink whose receiver comes back delivers what it kept.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bounded_queue.h"
#include "daemon_counters.h"
#include "export.h"
#include "prom_text.h"
#include "zel_conf.h"

namespace {

// Nobody takes anything out while the producers run, so exactly the capacity is accepted: 64 of
// 4000 pushes, with 3936 refused.
TEST(BoundedQueue, ProducersNeverWaitAndTheFullQueueRefuses) {
  BoundedQueue<int> q(64);
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&, t] {
      // The condition picks the counter to raise. The values t * 1000 + i are all different, so
      // the set below would come out smaller than 64 if an item were delivered twice.
      for (int i = 0; i < 1000; ++i) (q.TryPush(t * 1000 + i) ? taken : refused)++;
    });
  for (auto& p : producers) p.join();
  EXPECT_EQ(taken.load(), 64);
  EXPECT_EQ(refused.load(), 4000 - 64);
  std::set<int> seen;
  while (auto v = q.Pop(std::chrono::milliseconds(0))) seen.insert(*v);
  EXPECT_EQ(seen.size(), 64u);
}

TEST(BoundedQueue, AConsumerAndProducersTogetherLoseOnlyWhatWasRefused) {
  // Small on purpose: three fast producers against one consumer should run into a full queue, so
  // that refusals and deliveries mix.
  BoundedQueue<int> q(16);
  std::atomic<int> taken{0};
  std::atomic<long> sum_in{0};
  // Plain variables are enough, because the consumer alone writes them and they are read after its
  // join.
  long sum_out = 0;
  int got = 0;
  std::thread consumer([&] {
    for (;;) {
      auto v = q.Pop(std::chrono::milliseconds(50));
      if (!v) {
        // Asked after Pop has come back empty. Asking first would let the consumer leave while
        // items still wait in the queue.
        if (q.Closed()) return;
        continue;
      }
      sum_out += *v;
      ++got;
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t)
    producers.emplace_back([&] {
      for (int i = 1; i <= 2000; ++i)
        if (q.TryPush(i)) {
          taken++;
          // The sum is kept beside the count because the count alone would miss one item lost and
          // another delivered twice.
          sum_in += i;
        }
    });
  for (auto& p : producers) p.join();
  // Comes after the producers are done and before the consumer is joined: the consumer returns
  // once it sees the queue closed, so without this the join would wait for ever.
  q.Close();
  consumer.join();
  EXPECT_EQ(got, taken.load());
  EXPECT_EQ(sum_out, sum_in.load());
  EXPECT_FALSE(q.TryPush(1));  // closed
}

// Listens on the loopback address. Port 0 takes a free port, which PortOf then tells; the result
// is -1 if the port cannot be had.
int ListenTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the test bind the port again shortly after an earlier socket on it was closed.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A passed file row with the number in its name, so that Entry(7) can be found again as f7.mxf.
// The name is marked as UTF-8 and its length set to match.
FileTransLog Entry(int i) {
  FileTransLog e{};
  e.log_type = 7;
  std::snprintf(e.ftp_file_name, sizeof e.ftp_file_name, "f%d.mxf", i);
  e.file_name_len = static_cast<int32_t>(std::strlen(e.ftp_file_name));
  e.file_name_code_type = NAME_CODE_UTF8;
  std::strcpy(e.ftp_src_ip, "192.168.0.10");
  std::strcpy(e.ftp_dst_ip, "192.168.1.20");
  return e;
}

// Reads octet-counted frames until `want` arrived or a few seconds passed.
std::vector<std::string> ReadFrames(int fd, size_t want) {
  std::string buf;
  std::vector<std::string> out;
  // At most 100 rounds of 100 ms each, so a receiver that gets nothing gives up after about ten
  // seconds.
  for (int rounds = 0; out.size() < want && rounds < 100; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    for (;;) {
      // A frame is its length in decimal, a blank and that many bytes. For "5 hello" the blank is
      // at 1, the frame is "hello" and seven bytes leave the buffer.
      size_t sp = buf.find(' ');
      if (sp == std::string::npos) break;
      size_t len = std::stoul(buf.substr(0, sp));
      // The rest of this frame has not arrived yet; it stays in the buffer for the next round.
      if (buf.size() < sp + 1 + len) break;
      out.push_back(buf.substr(sp + 1, len));
      buf.erase(0, sp + 1 + len);
    }
  }
  return out;
}

TEST(ExportSinks, AnAbsentReceiverCostsDropsNotWaitsAndItsReturnGetsTheKeptEvents) {
  // Opened just to learn a free port number. Once closed, connections to it are refused, and the
  // test can listen there later.
  int probe = ListenTcp(0);
  ASSERT_GE(probe, 0);
  int port = PortOf(probe);
  close(probe);  // nothing listens there now

  ResetDaemonCounters();
  zel::Conf conf;
  conf.Set("export", "syslog", "tcp");
  conf.Set("export", "syslog_port", std::to_string(port));
  conf.Set("export", "queue_size", "8");
  ASSERT_EQ(StartExport(conf), 0);

  std::vector<std::thread> intake;
  for (int t = 0; t < 2; ++t)
    intake.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Two threads send 50 events each, with no receiver and a queue of 8.
        FileTransLog e = Entry(t * 100 + i);
        ExportLogEvent(e);
      }
    });
  for (auto& t : intake) t.join();
  // At most the queue and the batch in hand (no larger than the queue) are kept.
  EXPECT_GE(ExportDroppedCount(ExportSink::kSyslog), 100u - 2 * 8u);

  int server = ListenTcp(port);
  ASSERT_GE(server, 0);
  pollfd p{server, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the sink did not reconnect";
  int conn = accept(server, nullptr, nullptr);
  // Eight frames are one full queue, the events kept while nobody was listening.
  std::vector<std::string> frames = ReadFrames(conn, 8);
  EXPECT_GE(frames.size(), 8u);
  for (const auto& f : frames) EXPECT_NE(f.find(" zel "), std::string::npos) << f;
  // Stopped while the connection is still open, so the sink does not lose its receiver while it
  // finishes.
  StopExport();
  close(conn);
  close(server);
}

TEST(ExportSinks, UdpSyslogAndTheFileGetTheSameEvents) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel chooses the port and PortOf reads it back for the
  // configuration.
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char tmpl[] = "/tmp/zel-export.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/events.json";

  ResetDaemonCounters();
  zel::Conf conf;
  conf.Set("export", "syslog", "udp");
  conf.Set("export", "syslog_port", std::to_string(PortOf(udp)));
  conf.Set("export", "json_file", file);
  ASSERT_EQ(StartExport(conf), 0);
  MonitorCase packets[3] = {};
  for (auto& c : packets) {
    std::strcpy(c.srcip, "192.168.0.10");
    c.action = 1;
    c.stopreason = 5;
  }
  // Three packets go in before the file event, so both sinks must show packets at 0 to 2 and the
  // file at 3.
  ExportPacketEvents(packets, 3);
  FileTransLog e = Entry(7);
  ExportLogEvent(e);

  std::vector<std::string> got;
  // Over UDP each datagram is one whole message, so there is no length in front to parse.
  while (got.size() < 4) {
    pollfd p{udp, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[4096];
    ssize_t n = recv(udp, buf, sizeof buf, 0);
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  StopExport();  // delivers what is queued before it returns
  EXPECT_NE(got[0].find(" packet [zel@32473 "), std::string::npos) << got[0];
  EXPECT_NE(got[3].find(" file [zel@32473 "), std::string::npos) << got[3];
  EXPECT_NE(got[3].find("file_name=\"f7.mxf\""), std::string::npos) << got[3];

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"kind\":\"packet\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[3].find("\"file_name\":\"f7.mxf\""), std::string::npos) << lines[3];
  // Both counts are unsigned, so a sum of 0 proves that neither sink dropped anything.
  EXPECT_EQ(ExportDroppedCount(ExportSink::kSyslog) + ExportDroppedCount(ExportSink::kFile), 0u);
  std::filesystem::remove_all(tmpl);
  close(udp);
}

// A file that cannot be written loses its events at once, counted as send
// failures; the queue does not fill behind it.
TEST(ExportSinks, AnUnwritableFileDropsItsEventsAsSendFailures) {
  char tmpl[] = "/tmp/zel-export.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ResetDaemonCounters();
  zel::Conf conf;
  // The folder "missing" is not created, so opening the file fails for each event.
  conf.Set("export", "json_file", std::string(tmpl) + "/missing/events.json");
  ASSERT_EQ(StartExport(conf), 0);
  FileTransLog e = Entry(7);
  for (int i = 0; i < 200; ++i) {
    ExportLogEvent(e);
    // A pause after each 50 events gives the sink time to empty the queue; a drop because of a
    // full queue would be counted under another reason.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  StopExport();
  EXPECT_EQ(ExportDroppedCount(ExportSink::kFile), 200u);
  PromWriter out;
  RenderDaemonCounters(out);
  std::string m = out.Take();
  // All 200 must stand under send_failed, which shows that none was lost to a full queue.
  EXPECT_NE(m.find("zel_daemon_export_dropped_total{sink=\"file\",reason=\"send_failed\"} 200\n"), std::string::npos)
      << m;
  std::filesystem::remove_all(tmpl);
}

TEST(ExportSinks, BadSettingsAreRefused) {
  zel::Conf conf;
  conf.Set("export", "syslog", "smoke-signals");
  EXPECT_EQ(StartExport(conf), -1);
  // The transport is made valid first, so that the facility alone can cause the second refusal:
  // local9 is beyond local7.
  conf.Set("export", "syslog", "udp");
  conf.Set("export", "syslog_facility", "local9");
  EXPECT_EQ(StartExport(conf), -1);
  StopExport();
}

}  // namespace
