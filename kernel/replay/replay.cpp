/*
 * Feeds each record of a capture through the packet pipeline and turns the verdicts into counts
 * and optional text lines. Setup order matters: the capture and outputs are opened first, then the
 * module is initialised, the sinks and switches are set and the frames file is applied, and all of
 * it is undone before returning. The replay also plays the sender for bytes the pipeline held,
 * which come back joined to a later packet or alone. Both go through the same judging step as
 * captured packets, but only captured packets count as accepted or dropped.
 */
#include "replay.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "compiled_rules.h"
#include "connection_reset.h"
#include "flow_marks.h"
#include "held_segments.h"
#include "kernel_to_usr.h"
#include "main_k.h"
#include "pcap_file.h"
#include "system_k.h"

namespace {
// unique_ptr does not call its deleter on null, so fclose never gets a null stream.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File OpenOutput(const std::string& path) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) std::fprintf(stderr, "zel_module: %s: %s\n", path.c_str(), std::strerror(errno));
  return f;
}

// Writes no line end, leaving the caller to finish the line: records 4 and 5 with prefix "resent "
// give "resent 4,5".
void WriteRecords(FILE* out, const char* prefix, const std::vector<unsigned long long>& records) {
  std::fputs(prefix, out);
  for (size_t i = 0; i < records.size(); ++i)
    std::fprintf(out, i == 0 ? "%llu" : ",%llu", records[i]);
}

// Sends held bytes alone again, as the sender's retransmission, until they
// are taken (judged or kept to join what follows) or the resends run out.
template <typename Judge>
void ResendHeld(ResentPacket& p, int32_t link_len, const unsigned char* mac, Judge& judge,
                FILE* verdicts, ReplayStats& stats) {
  // Each pass builds a fresh ZelPacket, so `held` from the last pass cannot leak in; the bytes in
  // `p.network` are shared, so a change made in place stays for the next pass.
  while (true) {
    ZelPacket skb;
    if (mac != nullptr) std::memcpy(skb.src_mac, mac, sizeof skb.src_mac);
    skb.network = p.network.data();
    skb.writable = p.network.data();
    skb.length = static_cast<uint32_t>(p.network.size());
    skb.buffer_size = static_cast<int32_t>(p.network.size()) + std::max(link_len, 0);
    const int verdict = judge(skb);
    // Counts passes, not segments: a segment held twice and then taken adds 3.
    ++stats.resent;
    if (verdicts != nullptr) {
      WriteRecords(verdicts, "resent ", p.records);
      std::fprintf(verdicts, " %s\n", verdict == kVerdictAccept ? "accept" : "drop");
    }
    if (!skb.held) return;
    if (++p.resends < HeldSegments::kMaxResends) continue;
    std::fprintf(stderr, "zel_module: held segment of packet %llu still held after %d resends\n",
                 p.records.front(), HeldSegments::kMaxResends);
    return;
  }
}

// The resets a replayed packet would send, as lines after its number.
void RecordResets(FILE* out, const unsigned long long* packet) {
  // The counter is captured by address, so a line carries the number of the packet being judged
  // when the reset is raised. The counter and `out` must therefore outlive the sink. Without an
  // output the sink is still set and discards the resets.
  SetResetSink([out, packet](const ResetSegment& r) {
    if (out == nullptr) return;
    char src[16], dst[16];
    FormatDottedAddress(r.saddr, src);
    FormatDottedAddress(r.daddr, dst);
    std::fprintf(out, "%llu %s:%u > %s:%u seq %u ack %u\n", *packet, src, r.sport, dst, r.dport,
                 r.seq, r.ack);
  });
}
}  // namespace

bool ApplyFramesFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zel_module: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<unsigned char> frame(kFrameSize);
  while (in) {
    in.read(reinterpret_cast<char*>(frame.data()), kFrameSize);
    auto n = static_cast<size_t>(in.gcount());
    // A file that is an exact multiple of the frame size reaches its end only on one more, empty
    // read; without this check that would be received as a zero-length frame.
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
  File resets;
  if (!options.resets.empty() && !(resets = OpenOutput(options.resets))) return 2;

  init_module(ModuleParams{});
  FILE* events_file = events.get();
  // Set before the frames file is applied, so frames sent in answer to it are recorded too. The
  // sink only borrows the stream that `events` owns, so it must be cleared before this function
  // returns.
  SetFrameSink([events_file](const ChannelFrame& frame) {
    if (events_file != nullptr) std::fwrite(&frame, sizeof(frame), 1, events_file);
  });
  if (!options.frames.empty() && !ApplyFramesFile(options.frames)) {
    SetFrameSink({});
    cleanup_module();
    return 2;
  }

  ReplayStats local;
  RecordResets(resets.get(), &local.packets);
  const uint64_t malformed_before = MalformedPacketCount();
  SetReplayFlowMarks(options.kernel_marks);
  SetCompiledRules(!options.text_rules);
  ReplayFlowSets kernel_sets;
  PcapRecord record;
  std::vector<unsigned char> network;
  HeldSegments sender;
  // One packet through the kernel's final-flow rules (when modelled) and
  // the pipeline.
  auto judge = [&](ZelPacket& skb) {
    // `skb` still points here after the lambda returns, so callers must not read `skb.final_flow`
    // afterwards.
    FinalFlow final_flow;
    bool ipv4 = false;
    uint32_t len = 0;
    int verdict = kVerdictDrop;
    // The final-flow rules are IPv4 ones: IPv6 is always queued.
    if (options.kernel_marks && skb.network != nullptr && skb.length >= 20 &&
        (skb.network[0] >> 4) == 4) {
      // The kernel sees the packet trimmed to its IPv4 total length.
      uint32_t total = static_cast<uint32_t>(skb.network[2] << 8 | skb.network[3]);
      // A 60-byte Ethernet frame leaves 46 bytes after its 14-byte header; a total length of 0x00
      // 0x28 cuts that to 40, dropping the padding. For a packet captured short, the captured
      // length wins.
      len = std::min(skb.length, total);
      ipv4 = true;
      if (kernel_sets.KernelAccepts(skb.network, len)) {
        ++local.kernel_accepted;
        verdict = kVerdictAccept;
      }
      skb.final_flow = &final_flow;
    }
    if (verdict != kVerdictAccept) {
      verdict = ZEL_HookForward(0, &skb);
      // Updated after the verdict, so a packet influences only later ones. A packet accepted but
      // rewritten is reported as not accepted.
      if (ipv4)
        UpdateFlowSets(kernel_sets, skb.network, len,
                       verdict == kVerdictAccept && !skb.rewritten, final_flow);
    }
    return verdict;
  };
  // Kept out of `judge` so that resends leave these two counts alone and they add up to `packets`.
  auto count = [&](int verdict) {
    if (verdict == kVerdictAccept)
      ++local.accepted;
    else
      ++local.dropped;
  };
  auto resend = [&](ResentPacket& p, int32_t link_len, const unsigned char* mac) {
    return ResendHeld(p, link_len, mac, judge, verdicts.get(), local);
  };
  int32_t last_link = 0;
  auto start = std::chrono::steady_clock::now();
  while (reader.Next(&record)) {
    // Raised before judging, so numbers start at 1 and reset lines name the current packet.
    ++local.packets;
    ZelPacket skb;
    // When no header is found the record is still judged and counted, with `network` left unset,
    // so every record read gets a verdict.
    int off = LocateNetworkHeader(reader.LinkType(), record.data.data(), record.data.size(),
                                  skb.src_mac);
    HeldSegments::Plan plan;
    if (off >= 0) {
      last_link = off;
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
      // Runs before `judge`, so the sender sees the bytes as captured, before the pipeline can
      // change them.
      sender.See(skb.network, skb.length);
      if (sender.Holding()) plan = sender.Before(skb.network, skb.length);
    }
    skb.buffer_size = static_cast<int32_t>(record.data.size());
    // Must precede the resends below, which are judged at this record's time; those after the loop
    // use the last record's.
    SetEngineWallClock(record.seconds);
    if (plan.alone) resend(*plan.alone, off, skb.src_mac);
    std::vector<unsigned long long> joined_records;
    if (plan.joined) {
      // The capture's packet goes with the held bytes before it.
      joined_records = plan.joined->records;
      // `network` may hold the copy of the current packet that `skb` points to, so the pointers
      // and lengths must be set again after the swap.
      network.swap(plan.joined->network);
      skb.network = network.data();
      skb.writable = network.data();
      skb.length = static_cast<uint32_t>(network.size());
      skb.buffer_size = static_cast<int32_t>(network.size()) + off;
      ++local.resent;
    }
    const int verdict = judge(skb);
    count(verdict);
    if (skb.held) {
      // A joined packet that is held again carries all its numbers: packet 5 joined to held 4 is
      // kept as 4,5.
      std::vector<unsigned long long> records = joined_records;
      records.push_back(local.packets);
      sender.Keep(skb.network, skb.length, std::move(records), 0);
    }
    if (verdicts) {
      std::fprintf(verdicts.get(), "%llu %s", local.packets,
                   verdict == kVerdictAccept ? "accept" : "drop");
      if (!joined_records.empty()) WriteRecords(verdicts.get(), " joined ", joined_records);
      std::fputc('\n', verdicts.get());
    }
  }
  // The capture ended: the held bytes still kept go alone, as the sender's
  // retransmission.
  for (ResentPacket& p : sender.Remaining()) resend(p, last_link, nullptr);
  local.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (reader.Damaged())
    std::fprintf(stderr, "zel_module: %s: damaged record after packet %llu; stopped there\n",
                 options.pcap.c_str(), local.packets);
  std::fprintf(stderr, "zel_module: %llu packets, %llu accepted, %llu dropped (%llu malformed)\n",
               local.packets, local.accepted, local.dropped,
               static_cast<unsigned long long>(MalformedPacketCount() - malformed_before));
  if (local.resent > 0)
    std::fprintf(stderr, "zel_module: %llu held segments sent again\n", local.resent);
  if (options.kernel_marks)
    std::fprintf(stderr, "zel_module: %llu accepted by the kernel's final-flow rules\n",
                 local.kernel_accepted);
  // Puts the process-wide settings back for a later run. The sinks must go before the return, as
  // they point at `local` and at streams closed there.
  SetReplayFlowMarks(false);
  SetCompiledRules(true);
  SetFrameSink({});
  SetResetSink({});
  SetEngineWallClock(-1);
  cleanup_module();
  // Filled for a damaged capture too, but left untouched on the early returns with 2.
  if (stats != nullptr) *stats = local;
  // The verdicts so far stand, but a capture read only in part is not a success.
  return reader.Damaged() ? 3 : 0;
}
