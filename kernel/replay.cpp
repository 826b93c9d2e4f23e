#include "replay.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <tuple>
#include <memory>
#include <utility>
#include <vector>

#include "compiled_rules.h"
#include "flow_marks.h"
#include "kernel_to_usr.h"
#include "main_k.h"
#include "pcap_file.h"
#include "system_k.h"

namespace {
// unique_ptr skips its deleter for a null pointer, so an output that was not asked for never
// reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Connection marks as the kernel keeps them: one per connection, both ways.
class ConnectionMarks {
 public:
  // The connection of an IPv4 packet (TCP or UDP first fragments; others
  // have none here). A TCP opening segment starts a new connection.
  bool Locate(const unsigned char* ip, uint32_t len) {
    uint32_t ihl = (ip[0] & 0x0fu) * 4;
    if (len < ihl + 4 || (ip[9] != 6 && ip[9] != 17) || ((ip[6] << 8 | ip[7]) & 0x3fff) != 0)
      return false;
    uint64_t a = static_cast<uint64_t>(Word(ip + 12)) << 16 | (ip[ihl] << 8 | ip[ihl + 1]);
    uint64_t b = static_cast<uint64_t>(Word(ip + 16)) << 16 | (ip[ihl + 2] << 8 | ip[ihl + 3]);
    key_ = {ip[9], std::min(a, b), std::max(a, b)};
    if (ip[9] == 6 && len >= ihl + 14 && (ip[ihl + 13] & 0x12) == 0x02) marks_.erase(key_);
    return true;
  }
  uint32_t Mark() const {
    auto it = marks_.find(key_);
    return it == marks_.end() ? 0 : it->second;
  }
  void Save(uint32_t mark) {
    if ((mark & kFlowMarkMask) != 0) marks_[key_] = mark;
  }

 private:
  static uint32_t Word(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  }
  using Key = std::tuple<int, uint64_t, uint64_t>;
  Key key_;
  std::map<Key, uint32_t> marks_;
};

File OpenOutput(const std::string& path) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) std::fprintf(stderr, "zel_module: %s: %s\n", path.c_str(), std::strerror(errno));
  return f;
}
}  // namespace

bool ApplyFramesFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zel_module: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<unsigned char> frame(kFrameSize);
  // With 2064-byte frames, a 5000-byte file gives two full frames and a tail of 872 bytes, whose
  // short read also ends the loop. A file of exact multiples ends on a read of 0 bytes instead.
  while (in) {
    in.read(reinterpret_cast<char*>(frame.data()), kFrameSize);
    auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    kernel_receive(frame.data(), n);  // a short tail is judged like any short frame
  }
  return true;
}

int RunReplay(const ReplayOptions& options, ReplayStats* stats) {
  PcapReader reader;
  std::string error;
  if (!reader.Open(options.pcap, &error)) {
    std::fprintf(stderr, "zel_module: %s: %s\n", options.pcap.c_str(), error.c_str());
    return 2;
  }
  File events, verdicts;
  if (!options.events.empty() && !(events = OpenOutput(options.events))) return 2;
  if (!options.verdicts.empty() && !(verdicts = OpenOutput(options.verdicts))) return 2;

  init_module(ModuleParams{});
  FILE* events_file = events.get();
  SetFrameSink([events_file](const ChannelFrame& frame) {
    if (events_file != nullptr) std::fwrite(&frame, sizeof(frame), 1, events_file);
  });
  if (!options.frames.empty() && !ApplyFramesFile(options.frames)) {
    SetFrameSink({});
    cleanup_module();
    return 2;
  }

  ReplayStats local;
  const uint64_t malformed_before = MalformedPacketCount();
  SetReplayFlowMarks(options.kernel_marks);
  SetCompiledRules(!options.text_rules);
  ConnectionMarks connections;
  PcapRecord record;
  std::vector<unsigned char> network;
  auto start = std::chrono::steady_clock::now();
  while (reader.Next(&record)) {
    ++local.packets;
    ZelPacket skb;
    int off = LocateNetworkHeader(reader.LinkType(), record.data.data(), record.data.size(),
                                  skb.src_mac);
    if (off >= 0) {
      // The pipeline may change a packet in place (an FTP AUTH goes on
      // rewritten): the reader's own bytes are changed copy-on-write, a
      // caller's memory is copied first.
      skb.length = static_cast<uint32_t>(record.data.size() - static_cast<size_t>(off));
      if (record.writable != nullptr) {
        skb.network = record.data.data() + off;
        skb.writable = record.writable + off;
      } else {
        network.assign(record.data.begin() + off, record.data.end());
        skb.network = network.data();
        skb.writable = network.data();
      }
    }
    skb.buffer_size = static_cast<int32_t>(record.data.size());
    SetEngineWallClock(record.seconds);
    uint32_t mark = 0;
    bool tracked = false;
    int verdict = kVerdictDrop;
    // The final-flow rules are iptables ones: IPv6 is always queued.
    if (options.kernel_marks && skb.network != nullptr && skb.length >= 20 &&
        (skb.network[0] >> 4) == 4) {
      // The kernel sees the packet trimmed to its IPv4 total length.
      uint32_t total = static_cast<uint32_t>(skb.network[2] << 8 | skb.network[3]);
      uint32_t len = std::min(skb.length, total);
      tracked = connections.Locate(skb.network, len);
      if (tracked && KernelAcceptsMarked(connections.Mark(), 1, skb.network, len)) {
        ++local.kernel_accepted;
        verdict = kVerdictAccept;
      }
      skb.final_mark = &mark;
    }
    if (verdict != kVerdictAccept) {
      verdict = ZEL_HookForward(0, &skb);
      if (tracked && verdict == kVerdictAccept) connections.Save(mark);
    }
    if (verdict == kVerdictAccept)
      ++local.accepted;
    else
      ++local.dropped;
    if (verdicts)
      std::fprintf(verdicts.get(), "%llu %s\n", local.packets,
                   verdict == kVerdictAccept ? "accept" : "drop");
  }
  local.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (reader.Damaged())
    std::fprintf(stderr, "zel_module: %s: damaged record after packet %llu; stopped there\n",
                 options.pcap.c_str(), local.packets);
  std::fprintf(stderr, "zel_module: %llu packets, %llu accepted, %llu dropped (%llu malformed)\n",
               local.packets, local.accepted, local.dropped,
               static_cast<unsigned long long>(MalformedPacketCount() - malformed_before));
  if (options.kernel_marks)
    std::fprintf(stderr, "zel_module: %llu accepted by the kernel's final-flow rules\n",
                 local.kernel_accepted);
  SetReplayFlowMarks(false);
  SetCompiledRules(true);
  SetFrameSink({});
  SetEngineWallClock(-1);
  cleanup_module();
  if (stats != nullptr) *stats = local;
  // The verdicts so far stand, but a capture read only in part is not a success.
  return reader.Damaged() ? 3 : 0;
}
