// Request latency of the command server, measured from the client side over
// loopback: median and 99th percentile per request, for type 16 upload checks
// and for heartbeats, with 1 and 3 client connections sending at once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db_access.h"
#include "db/db_rules.h"
#include "debuglog.h"
#include "rules_check_uk.h"
#include "system.h"
#include "usr_to_kernel.h"
#include "usr_to_terminal.h"

namespace {

std::string Frame(uint32_t type, const std::string& text) {
  TerminalFrame r{};
  r.type = type;
  r.len = static_cast<int32_t>(text.size());
  std::memcpy(r.data, text.data(), std::min(text.size(), sizeof r.data));
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

std::string VerifyBody() {
  std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/tests/common/fixtures/heads/sample.mxf", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string head = ss.str().substr(0, 128), hex;
  // The unsigned type matters: with a signed char, a byte of 0x80 or above would give a negative
  // index into the digit table. One byte becomes two digits, so 0x4f gives "4f" and 128 bytes give
  // 256 digits, in step with headlen=128.
  for (unsigned char c : head) {
    static const char* k = "0123456789abcdef";
    hex += k[c >> 4];
    hex += k[c & 15];
  }
  // 20 characters once the escapes are resolved, so the body says pathlen=20. The mxf ending
  // matches the file type listed in the rule that Server installs.
  std::string path = "\\media\\news\\clip.mxf";
  return "id=1\nsrcip=192.168.0.10\ndstip=192.168.1.20\nusername=u\npasswd=p\nprotocol=smb\nupordown=0\n"
         "pathlen=" + std::to_string(path.size()) + "\npathname=" + path + "\nfilesize=1000\nheadlen=128\n"
         "headdata=" + hex + "\n";
}

struct Server {
  std::string dir;
  std::atomic<bool> stop{false};
  std::thread thread;
  int port = 0;
  Server() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zel_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    zel::Conf conf;
    // Port 0 lets the system pick a free port. The real number exists only once the socket is
    // bound, which is why GetTerminalListenPort is called after create_sock_to_terminal.
    conf.Set("network", "command_port", "0");
    conf.Set("paths", "debug_log_dir", dir);
    SetHostConf(conf);
    SetDebugLogDir(dir);
    DbSettings db;
    db.socket = dir + "/none.sock";
    SetDbSettings(db);
    ResetAllSystemParam();  // type and head checks on, unknown types refused
    FileRulesInfo rule{};
    std::strcpy(rule.rulesid, "00000001");
    rule.control_dir = 2;
    rule.rulestype = 2;
    std::strcpy(rule.filetypes, "mxf;");
    {
      std::lock_guard<std::mutex> lock(g_FileRulesLock);
      g_FileRulesInfos[0] = rule;
      g_nFileRulesCnt = 1;
    }
    create_sock_to_terminal();
    port = GetTerminalListenPort();
    thread = std::thread([this] { serve_sock_to_terminal(&stop, nullptr); });
  }
  ~Server() {
    // The serving thread is told to stop and joined before the socket is closed and the folder
    // removed, because it works with both until it returns.
    stop = true;
    thread.join();
    close_sock_to_terminal();
    std::filesystem::remove_all(dir);
  }
};

Server& TheServer() {
  static Server s;
  return s;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Each of `conns` connections sends `per_conn` requests one after another.
void Measure(benchmark::State& state, const std::string& frame, size_t reply_len) {
  // Fetched ahead of the timed loop, so the server's start-up on first use is not part of the
  // figures. Later benchmarks reuse the same running server.
  Server& s = TheServer();
  int conns = static_cast<int>(state.range(0));
  constexpr int kPerConn = 2000;
  std::vector<double> all;
  for (auto _ : state) {
    // One list per connection: a thread appends to its own list, so no lock disturbs the timing,
    // and the lists are merged after the join.
    std::vector<std::vector<double>> lat(static_cast<size_t>(conns));
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&, c] {
        int fd = Connect(s.port);
        char buf[256];
        for (int i = 0; i < kPerConn; ++i) {
          auto a = std::chrono::steady_clock::now();
          send(fd, frame.data(), frame.size(), 0);
          size_t got = 0;
          // TCP may deliver a reply in pieces, so bytes are counted until the expected length is
          // in.
          while (got < reply_len) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          auto b = std::chrono::steady_clock::now();
          lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::micro>(b - a).count());
        }
        close(fd);
      });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    state.counters["req_per_s"] = static_cast<double>(conns * kPerConn) / secs;
  }
  std::sort(all.begin(), all.end());
  state.counters["p50_us"] = all[all.size() / 2];
  // With 3 connections there are 6000 sorted samples, so the median is at index 3000 and the 99th
  // percentile at index 5940.
  state.counters["p99_us"] = all[all.size() * 99 / 100];
}

void BM_UploadCheck(benchmark::State& state) {
  // Used for its length of 22 bytes; the text of the received reply is not compared with it.
  std::string reply = "id=1\nresult=0\nreason=0";
  Measure(state, Frame(CMD_FILE_TRANS, VerifyBody()), reply.size());
}

void BM_Heartbeat(benchmark::State& state) { Measure(state, Frame(CMD_TERMINAL_CON, ""), 1); }

// Arg is the number of connections. One iteration already holds 2000 requests per connection, and
// real time is used because the work runs in threads other than the one being measured.
BENCHMARK(BM_Heartbeat)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadCheck)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
