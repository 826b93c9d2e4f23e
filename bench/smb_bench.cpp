// One SMB2 bulk upload (CREATE, its response, 8 WRITEs of 16 KiB in wire-sized
// segments, CLOSE) through the pipeline, with content tracking on or off
// (`range(0)`) while `range(1)` other open files are tracked. Compare the
// packets-per-second figures run side by side. BM_Smb2UploadReplay runs a
// capture of 200 such uploads through the replay mode of zel_module.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_to_usr.h"
#include "pipeline_bench.h"
#include "pcap_file.h"
#include "replay.h"
#include "rules_check.h"
#include "smb2_check.h"
#include "smb_check.h"
#include "system_k.h"
#include "zel_test_frames.h"

namespace {

using zelbench::Send;

// Writes v little-endian into width bytes at off, first growing s with zero bytes if it is too
// short. Le(h, 12, 5, 2) leaves 05 at 12 and 00 at 13.
void Le(std::string& s, size_t off, uint64_t v, int width) {
  if (s.size() < off + width) s.resize(off + width, '\0');
  for (int i = 0; i < width; ++i) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Fields not set here stay zero, so a response carries status 0, which is success. Every message
// shares one session id; tree and message id tell the opens apart.
std::string Header(uint16_t cmd, bool response, uint64_t mid, uint32_t tree) {
  std::string h("\xfeSMB", 4);
  Le(h, 4, 64, 2);
  Le(h, 12, cmd, 2);
  Le(h, 16, response ? 1 : 0, 4);
  Le(h, 24, mid, 8);
  Le(h, 36, tree, 4);
  Le(h, 40, 0x99, 8);
  // The last field ends at byte 48; the padding brings the header to the fixed 64 bytes that the
  // body offsets below count on.
  h.resize(64, '\0');
  return h;
}

// Prefixes the 24-bit big-endian length, which leaves out the prefix itself: a 16496-byte WRITE
// message gets 00 00 40 70.
std::string NetBIOS(const std::string& msg, size_t declared) {
  std::string s(4, '\0');
  s[1] = static_cast<char>((declared >> 16) & 0xFF);
  s[2] = static_cast<char>((declared >> 8) & 0xFF);
  s[3] = static_cast<char>(declared & 0xFF);
  return s + msg;
}

std::string Create(uint64_t mid, uint32_t tree, const std::string& name) {
  // The fixed part is 56 bytes; the declared size of 57 counts one byte of the name that follows.
  // The name therefore starts at 64 + 56 = 120 from the header.
  std::string b(56, '\0');
  Le(b, 0, 57, 2);
  Le(b, 24, 0x12019F, 4);
  Le(b, 40, 0x40, 4);
  Le(b, 44, 120, 2);
  std::string n;
  // A zero after each character makes UTF-16LE, which holds for ASCII names only. The length field
  // counts bytes: 16 for "clip.mxf".
  for (char c : name) n += std::string{c, '\0'};
  Le(b, 46, n.size(), 2);
  std::string m = Header(5, false, mid, tree) + b + n;
  return NetBIOS(m, m.size());
}

// Takes the request's mid so that the two can be paired. fid must be 16 bytes long, or the replace
// would change the body's length.
std::string CreateResponse(uint64_t mid, uint32_t tree, const std::string& fid) {
  std::string b(88, '\0');
  Le(b, 0, 89, 2);
  Le(b, 56, 0x20, 4);
  b.replace(64, 16, fid);
  std::string m = Header(5, true, mid, tree) + b;
  return NetBIOS(m, m.size());
}

const char* kClient = "192.168.0.10";
const char* kServer = "192.168.1.20";

// Uses message ids mid to mid + 8 and mid + 20, so uploads sharing a capture need starts more than
// 20 apart. Gives 107 packets: two for the open, 8 times 13 for the writes, one CLOSE.
std::vector<std::string> Upload(uint64_t mid = 10) {
  using zeltest::TcpPacket;
  const uint8_t a = zeltest::kAck | zeltest::kPsh;
  std::string fid(16, '\x42');
  std::vector<std::string> p;
  p.push_back(TcpPacket(kClient, kServer, 40000, 445, a, Create(mid, 1, "clip.mxf")));
  p.push_back(TcpPacket(kServer, kClient, 445, 40000, a, CreateResponse(mid, 1, fid)));
  const size_t chunk = 16384, seg = 1448;
  for (int w = 0; w < 8; ++w) {
    std::string b(48, '\0');
    Le(b, 0, 49, 2);
    Le(b, 2, 112, 2);
    Le(b, 4, chunk, 4);
    Le(b, 8, uint64_t(w) * chunk, 8);
    b.replace(16, 16, fid);
    std::string data(chunk, 'd');
    // Only the write at file offset 0 carries the MXF signature, matching the .mxf name for the
    // content check.
    if (w == 0) data.replace(0, 8, std::string("\x06\x0e\x2b\x34\x02\x05\x01\x01", 8));
    std::string msg = Header(9, false, mid + 1 + w, 1) + b + data;
    std::string stream = NetBIOS(msg, msg.size());
    // 4 + 64 + 48 + 16384 = 16500 bytes make 12 segments, the last of 572 bytes. Only the first
    // holds the headers; the rest are bare file data.
    for (size_t off = 0; off < stream.size(); off += seg)
      p.push_back(TcpPacket(kClient, kServer, 40000, 445, zeltest::kAck, stream.substr(off, seg)));
    p.push_back(TcpPacket(kServer, kClient, 445, 40000, zeltest::kAck));
  }
  std::string close(24, '\0');
  Le(close, 0, 24, 2);
  close.replace(8, 16, fid);
  std::string m = Header(6, false, mid + 20, 1) + close;
  p.push_back(TcpPacket(kClient, kServer, 40000, 445, a, NetBIOS(m, m.size())));
  return p;
}

void BM_Smb2Upload(benchmark::State& state) {
  SmbAnalyser().Reset();
  ResetAllRulesParam();
  SetEngineWallClock(1767225600);
  SetFrameSink([](const ChannelFrame&) {});
  Send(zeltest::FrameLogParam(zeltest::LogsOn()));
  OtherMonitorParam m{};
  m.ftpcheckfiletype = 1;
  m.ftpcheckfilehead = static_cast<int32_t>(state.range(0));
  Send(zeltest::FrameMonitorParam(m));

  // Files other clients hold open, on other trees (none when tracking is off).
  // (The streams' reset forgets them: made again before every round.)
  const int others = static_cast<int>(state.range(1)) - 1;
  std::vector<std::string> opens;
  // These opens are never answered or closed. Trees start at 100, clear of the measured session's
  // tree 1.
  for (int i = 0; i < others; ++i)
    opens.push_back(zeltest::TcpPacket("192.168.0.11", kServer, uint16_t(41000 + i % 1000), 445,
                                       zeltest::kAck, Create(uint64_t(i) + 1, 100 + i, "o.mxf")));
  auto open_others = [&] {
    for (const std::string& pkt : opens) {
      ZelPacket z = zelbench::AsPacket(pkt);
      RulesMatch(&z, 0);
    }
  };
  ResetStreams();
  open_others();
  // Checked once before timing, since a table that dropped some opens would measure a smaller load
  // than the label says.
  if (state.range(0) && static_cast<int>(SmbAnalyser().Sessions().smb2.Snapshot().size()) != others) state.SkipWithError("others not tracked");

  const std::vector<std::string> session = Upload();
  zelbench::RunSession(state, session, open_others);
  state.counters["tracked"] = static_cast<int>(SmbAnalyser().Sessions().smb2.Snapshot().size());
  SetFrameSink({});
  SmbAnalyser().Reset();
}
// The first two rows differ only in content tracking, the last two only in the number of open
// files.
BENCHMARK(BM_Smb2Upload)->Args({0, 10})->Args({1, 10})->Args({1, 1000});

std::string OtherOpen(int i) {
  return zeltest::TcpPacket("192.168.0.11", kServer, uint16_t(41000 + i % 1000), 445,
                            zeltest::kAck, Create(uint64_t(i) + 1, 100 + i, "o.mxf"));
}

// Replays the opens and uploads from one capture, first untimed to check the verdicts, then timed.
// Unlike in BM_Smb2Upload, the other clients' opens count as packets here: 999 of 22399 in the
// largest case.
void BM_Smb2UploadReplay(benchmark::State& state) {
  OtherMonitorParam m{};
  m.ftpcheckfiletype = 1;
  m.ftpcheckfilehead = static_cast<int32_t>(state.range(0));
  zeltest::Frames cfg;
  cfg.Add(zeltest::FrameLogParam(zeltest::LogsOn())).Add(zeltest::FrameMonitorParam(m));
  zeltest::Capture cap(kLinkRaw);
  const int others = static_cast<int>(state.range(1)) - 1;
  for (int i = 0; i < others; ++i) cap.Add(1767225600, OtherOpen(i));
  // A step of 32 keeps the message ids of successive uploads apart: 100 to 120, then 132 to 152.
  for (int u = 0; u < 200; ++u)
    for (const auto& p : Upload(uint64_t(100 + u * 32))) cap.Add(1767225600, p);

  char dir[] = "/tmp/zel-smb-bench-XXXXXX";
  // mkdtemp fills in the name in place, so dir must be a writable array and the paths are built
  // after it.
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ReplayOptions opt;
  opt.pcap = std::string(dir) + "/bulk.pcap";
  opt.frames = std::string(dir) + "/config.frames";
  cap.Write(opt.pcap);
  cfg.Write(opt.frames);
  // Once with events: every upload must pass, none refused for a full table.
  opt.events = std::string(dir) + "/events";
  int refused = 0, passed = 0;
  if (RunReplay(opt) == 0) {
    FILE* f = std::fopen(opt.events.c_str(), "rb");
    ChannelFrame frame;
    while (f && std::fread(&frame, sizeof frame, 1, f) == 1) {
      if (frame.payload.type != MSG_FILE_LOG) continue;
      FileTransLog e;
      std::memcpy(&e, frame.payload.body, sizeof e);
      (e.ftp_action ? refused : passed)++;
    }
    if (f) std::fclose(f);
  }
  std::remove(opt.events.c_str());
  // With no events path the timed runs leave out the event file.
  opt.events.clear();
  // A failed first replay leaves both counts at zero and is caught here too.
  if (refused != 0 || passed == 0) state.SkipWithError("uploads were refused");
  unsigned long long packets = 0;
  double seconds = 0;
  for (auto _ : state) {
    ReplayStats stats;
    if (RunReplay(opt, &stats) != 0) state.SkipWithError("replay failed");
    packets += stats.packets;
    seconds += stats.seconds;
  }
  // This rate uses the replay's own measured seconds, while items per second uses the benchmark's
  // clock around the whole RunReplay call.
  state.counters["replay_pps"] = seconds > 0 ? double(packets) / seconds : 0;
  state.SetItemsProcessed(int64_t(packets));
  std::remove(opt.pcap.c_str());
  std::remove(opt.frames.c_str());
  // rmdir removes only an empty folder, so the files go first.
  rmdir(dir);
}
BENCHMARK(BM_Smb2UploadReplay)->Args({0, 10})->Args({1, 10})->Args({1, 1000})->Unit(benchmark::kMillisecond);

}  // namespace
