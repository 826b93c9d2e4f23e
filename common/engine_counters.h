// The engine's counters as one small file-backed page beside the channel
// socket (channel_socket + ".counters"): the engine maps it and publishes its
// counters there, zel_usock maps it read-only for its metrics endpoint. Every
// field is a lock-free 64-bit atomic, so either side reads and writes without
// locks and without a message on the channel. Layout is fixed by `version`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr uint32_t kEngineCountersMagic = 0x43'4c'45'5a;  // "ZELC"
inline constexpr uint32_t kEngineCountersVersion = 4;
inline constexpr int kCounterPacketReasons = 40;  // stopreason codes 0..33, spare room
inline constexpr int kCounterFileProtocols = 3;   // FileProtocol: FTP, SMB, SFT
inline constexpr int kCounterFileReasons = 16;    // FileReason 0..12, spare room

// Analysers (and the pipeline, for malformed packets) by counter slot.
enum EngineAnalyserSlot : int { kSlotPipeline, kSlotFtp, kSlotSft, kSlotSmb1, kSlotSmb2, kSlotCount };
inline constexpr const char* kEngineAnalyserNames[kSlotCount] = {"pipeline", "ftp", "sft", "smb1", "smb2"};

struct EngineCounters {
  using U64 = std::atomic<uint64_t>;
  std::atomic<uint32_t> magic;  // set last: a reader trusts the page only then
  uint32_t version;
  U64 pid;
  U64 start_time;  // seconds since the epoch
  U64 packets_judged;
  U64 packets_accepted;
  U64 packets_dropped;
  U64 dropped_by_reason[kCounterPacketReasons];
  U64 dropped_malformed;
  U64 queue_overruns;  // receive buffer overflowed: packets the queue lost
  U64 file_decisions[kCounterFileProtocols][kCounterFileReasons];
  U64 malformed[kSlotCount];
  U64 transfers_tracked[kSlotCount];  // gauge: records in the tracking table now
  U64 rule_store_generation;          // configuration snapshots published
  U64 streams_followed;               // gauge: TCP connections read as streams now
  U64 stream_buffered_bytes;          // gauge: what their framing holds
  U64 stream_limit_refusals;          // segments refused for the streams' memory limits
  U64 log_frames_held;                // gauge: log frames waiting for the daemon
  U64 log_frames_dropped;             // log frames lost while it was away (the limit)
  U64 log_frames_delivered_late;      // log frames sent after waiting
  U64 hash_list_entries[2];           // gauge: entries of the deny and allow lists (HashListKind)
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the page is shared between processes");

inline std::string EngineCountersPath(const std::string& channel_socket) { return channel_socket + ".counters"; }
