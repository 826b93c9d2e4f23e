// Packet log intake and retention against a real MariaDB server.
//   Intake/Batch   : engine frames (10 entries each) through the daemon's dispatch,
//                    one INSERT per frame as the daemon writes them
//   Intake/PerRow  : the same entries written with one INSERT per row (baseline)
//   Intake/ExportUdp, Intake/ExportTcp : Intake/Batch with the export on: syslog
//                    (UDP or TCP, to a receiver on loopback that reads everything)
//                    and the JSON-lines file, both fed from the same rows
//   Retention/Indexed, Retention/NoIndex : one pass over 60000 + 40000 rows that
//                    trims 2000, with and without the indexes the ladder adds
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "daemon_counters.h"
#include "db/db_access.h"
#include "export.h"
#include "zel_conf.h"
#include "db/db_log.h"
#include "system_uk.h"
#include "test_db.h"
#include "usr_to_kernel.h"

namespace {

// A constant time source: every call gives the same second, however long the benchmarks take.
int64_t Noon() { return 1766232000; }

// Opened by main before the benchmarks run and reset there before it returns, so the database is
// not left to static destruction.
std::unique_ptr<ztest::TestDb> g_db;

ChannelFrame Frame() {
  ChannelFrame f{};
  f.header.nlmsg_len = kFrameSize;
  f.payload.type = MSG_MONITOR_CASES;
  f.payload.count = kMaxMonitorCasesPerMsg;
  for (int i = 0; i < kMaxMonitorCasesPerMsg; ++i) {
    MonitorCase c{};
    std::snprintf(c.srcip, sizeof c.srcip, "192.168.0.%d", i + 1);
    std::strcpy(c.dstip, "192.168.1.10");
    std::strcpy(c.packet_type, "TCP");
    c.srcport = static_cast<uint16_t>(40000 + i);
    c.dstport = 445;
    c.packet_size = 1500;
    c.action = i % 2;
    std::strcpy(c.time, "2026-12-20 08:00:00");
    std::memcpy(f.payload.body + i * sizeof c, &c, sizeof c);
  }
  return f;
}

// Every intake run starts on an empty packet table, so that later runs do
// not pay for the rows of earlier ones.
void EmptyPacketTable() {
  g_db->admin().Exec("DELETE FROM t_datapacketlog");
  ResetCleanlogTime();
}

// The same frame is dispatched each time, so an iteration differs from the last only by the rows
// already in the table. Items count log entries, not frames.
void IntakeBatch(benchmark::State& state) {
  EmptyPacketTable();
  ChannelFrame f = Frame();
  for (auto _ : state) DispatchKernelFrame(reinterpret_cast<const unsigned char*>(&f), sizeof f);
  state.SetItemsProcessed(state.iterations() * kMaxMonitorCasesPerMsg);
}

// A syslog receiver on loopback that reads and discards everything.
class Receiver {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname reads it back for port().
  // The thread starts last because Run uses the socket at once.
  explicit Receiver(bool tcp) : tcp_(tcp) {
    listen_ = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (tcp) listen(listen_, 4);
    int big = 8 << 20;
    // A UDP datagram that finds the receive buffer full is lost, so a large buffer lets the reader
    // fall behind for a moment. The kernel may grant less than asked.
    setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Receiver() {
    // Join before close: Run may still be polling listen_. It notices the flag after at most one
    // 50 ms poll when nothing arrives.
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }

 private:
  void Run() {
    // -1 means that no TCP connection is open. For UDP the bound socket itself is read, so the
    // accept branch is never taken.
    int fd = tcp_ ? -1 : listen_;
    char buf[65536];
    while (!stop_) {
      pollfd p{fd >= 0 ? fd : listen_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      if (fd < 0) {
        // A failed accept leaves fd at -1, and the next turn polls the listening socket again.
        fd = accept(listen_, nullptr, nullptr);
        continue;
      }
      // For TCP, 0 or an error ends the connection and the loop goes back to accepting, so a
      // sender can reconnect. For UDP an empty datagram is no end, and the socket stays in use.
      if (recv(fd, buf, sizeof buf, 0) <= 0 && tcp_) {
        close(fd);
        fd = -1;
      }
    }
    // Only an accepted connection is closed here; the UDP socket is listen_, which the destructor
    // closes.
    if (tcp_ && fd >= 0) close(fd);
  }
  bool tcp_;
  int listen_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void IntakeExport(benchmark::State& state, bool tcp) {
  // Created first because the configuration needs its port. As a local it is also destroyed last,
  // so it still reads while StopExport runs.
  Receiver receiver(tcp);
  std::string dir = std::filesystem::temp_directory_path() / ("zel_exportbench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  zel::Conf conf;
  conf.Set("export", "syslog", tcp ? "tcp" : "udp");
  conf.Set("export", "syslog_port", std::to_string(receiver.port()));
  conf.Set("export", "json_file", dir + "/events.json");
  conf.Set("export", "json_max_bytes", std::to_string(64 << 20));
  // Reset before the export starts, so the drop counts reported below belong to this run alone.
  ResetDaemonCounters();
  EmptyPacketTable();
  StartExport(conf);
  ChannelFrame f = Frame();
  for (auto _ : state) DispatchKernelFrame(reinterpret_cast<const unsigned char*>(&f), sizeof f);
  state.SetItemsProcessed(state.iterations() * kMaxMonitorCasesPerMsg);
  // Read before StopExport, so the figures show what was dropped while frames were being
  // dispatched. A run with many drops exported less than it took in.
  state.counters["dropped_syslog"] = static_cast<double>(ExportDroppedCount(ExportSink::kSyslog));
  state.counters["dropped_file"] = static_cast<double>(ExportDroppedCount(ExportSink::kFile));
  // Stop before removing the folder, since the export has its events.json there.
  StopExport();
  std::filesystem::remove_all(dir);
}

// Takes the entries out of the same frame as IntakeBatch and counts items the same way, so the two
// rates compare directly.
void IntakePerRow(benchmark::State& state) {
  EmptyPacketTable();
  ChannelFrame f = Frame();
  for (auto _ : state) {
    MonitorCase cases[kMaxMonitorCasesPerMsg];
    std::memcpy(cases, f.payload.body, sizeof cases);
    for (const MonitorCase& c : cases) {
      // The connection check runs for every row as well, so it is part of the per-row cost.
      if (CheckAndReconnectDb("writepacketlog", DB_WHO_USER) != 1) state.SkipWithError("db");
      DbExec("INSERT INTO t_datapacketlog (srcip, srcport, dstip, dstport, packet_type, packet_size, action,"
             " stopreason, time) VALUES (" + DbQuote(c.srcip) + ", " + std::to_string(c.srcport) + ", " +
             DbQuote(c.dstip) + ", " + std::to_string(c.dstport) + ", " + DbQuote(c.packet_type) + ", " +
             std::to_string(c.packet_size) + ", " + std::to_string(c.action) + ", " + std::to_string(c.stopreason) +
             ", " + DbQuote(c.time) + ")");
    }
  }
  state.SetItemsProcessed(state.iterations() * kMaxMonitorCasesPerMsg);
}

// Refills both log tables from scratch. seq_1_to_N is a table of MariaDB's Sequence engine with
// one row per number, so row n is dated n seconds after midnight. The packet log ends at 16:40:00
// and t_log_info at 11:06:40.
void Fill() {
  auto& db = g_db->admin();
  db.Exec("DELETE FROM t_datapacketlog");
  db.Exec("DELETE FROM t_log_info");
  db.Exec("INSERT INTO t_datapacketlog (srcip, srcport, dstip, dstport, time) SELECT '10.0.0.1', 1, '10.0.0.2', 2,"
          " DATE_FORMAT('2026-12-19 00:00:00' + INTERVAL seq SECOND, '%Y-%m-%d %H:%i:%s') FROM seq_1_to_60000");
  db.Exec("INSERT INTO t_log_info (log_type, log_datetime) SELECT '7',"
          " DATE_FORMAT('2026-12-19 00:00:00' + INTERVAL seq SECOND, '%Y-%m-%d %H:%i:%s') FROM seq_1_to_40000");
}

// The variant without indexes drops them before the loop and adds them again after it. Both steps
// must stay paired and no return may come between them, or later benchmarks would run on the
// changed schema.
void Retention(benchmark::State& state, bool indexed) {
  auto& db = g_db->admin();
  if (!indexed) {
    db.Exec("ALTER TABLE t_datapacketlog DROP INDEX idx_time");
    db.Exec("ALTER TABLE t_log_info DROP INDEX idx_log_datetime");
  }
  for (auto _ : state) {
    // A pass deletes rows, so each iteration needs freshly filled tables; the refill is kept out
    // of the measured time.
    state.PauseTiming();
    Fill();
    ResetCleanlogTime();
    state.ResumeTiming();
    if (AutoCleanlog() != 1) state.SkipWithError("pass failed");
  }
  if (!indexed) {
    db.Exec("ALTER TABLE t_datapacketlog ADD INDEX idx_time (time)");
    db.Exec("ALTER TABLE t_log_info ADD INDEX idx_log_datetime (log_datetime)");
  }
}

}  // namespace

// Real time is used because the database server works in its own process, which this process's CPU
// time would leave out.
BENCHMARK(IntakePerRow)->Name("Intake/PerRow")->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(Retention, Indexed, true)->Name("Retention/Indexed")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Retention, NoIndex, false)->Name("Retention/NoIndex")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Export off and on, interleaved over three rounds, so that a change in the
  // machine's load meets both sides alike.
  for (int round = 0; round < 3; ++round) {
    benchmark::RegisterBenchmark("Intake/Batch", IntakeBatch)->MinTime(1.0)->UseRealTime();
    benchmark::RegisterBenchmark("Intake/ExportUdp", IntakeExport, false)->MinTime(1.0)->UseRealTime();
    benchmark::RegisterBenchmark("Intake/ExportTcp", IntakeExport, true)->MinTime(1.0)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  // Set before the database is opened, so all that follows sees the fixed time.
  SetClockSource(Noon);
  g_db = std::make_unique<ztest::TestDb>();
  if (g_db->Open() != 0) {
    std::fprintf(stderr, "no database (ZEL_TEST_DB_SOCKET)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Released here, after the last benchmark, because the bodies reach the database through this
  // pointer.
  g_db.reset();
  return 0;
}
