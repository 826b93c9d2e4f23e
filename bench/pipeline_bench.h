// Shared by the analyser benchmarks: configuration sent as the daemon sends
// it, and packets handed to the in-process pipeline as the queue hands them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel_to_usr.h"
#include "rules_check.h"
#include "tcp_stream.h"

namespace zelbench {

inline void Send(const ChannelFrame& f) {
  kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof f);
}

// The pipeline's view of an IPv4 packet; `pkt` must outlive it.
inline ZelPacket AsPacket(const std::string& pkt) {
  return {reinterpret_cast<const unsigned char*>(pkt.data()), uint32_t(pkt.size()),
          int32_t(pkt.size()), {}};
}

// Every iteration judges the whole session; items processed count packets.
// `prepare`, when given, runs untimed before each round: what the session
// finds already there (other clients' open files), which the reset forgets.
inline void RunSession(benchmark::State& state, const std::vector<std::string>& session,
                       const std::function<void()>& prepare = {}) {
  std::vector<ZelPacket> packets;
  for (const auto& p : session) packets.push_back(AsPacket(p));
  for (auto _ : state) {
    // Each round is the session anew, not its retransmission.
    ResetStreams();
    if (prepare) {
      state.PauseTiming();
      prepare();
      state.ResumeTiming();
    }
    for (const ZelPacket& z : packets) benchmark::DoNotOptimize(RulesMatch(&z, 0));
  }
  state.SetItemsProcessed(state.iterations() * int64_t(packets.size()));
}

}  // namespace zelbench
