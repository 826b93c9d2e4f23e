// Final-flow marks: a flow whose verdict nothing later can change leaves the
// queue and is accepted by the kernel itself.
//
// The verdict of such a flow's packet carries a mark (a generation in bits
// 16..29, the kind in bit 30); a mangle POSTROUTING rule saves it as the
// connection's mark, and rules in the chain zel_final, jumped to before the
// queue rule, accept the connection's later packets while their mark is the
// current generation: every packet of a final flow, and of an SMB flow the
// segments that begin no SMB message (the analyser ignores those; a u32 match
// on the TCP payload tells them apart, the rest is still queued). Every
// new rule snapshot (refresh, pause, any rule change) first empties zel_final,
// so no flow keeps a verdict from old rules; once the rules have been quiet
// for a moment a new generation is installed. The last generation is kept in
// a file so that an engine restart never reuses one.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t kFlowMarkMask = 0x7fff0000;
inline constexpr uint32_t kFlowMarkSmb = 0x40000000;  // kind: only non-message segments pass

enum class FlowKind {
  Final,  // no later packet can change a decision or add a log entry
  Smb,    // only segments that begin an SMB message can
};

struct FlowMarkSettings {
  std::string iptables;         // command prefix, e.g. "iptables -w"
  std::string generation_file;  // where the last generation is kept
};

// Installs the chain and the save rule (after the queue hook, so the jump
// comes first). 0, or -1 with a message (marks stay off; the engine runs on).
int StartFlowMarks(const FlowMarkSettings& settings);
// Removes the rules and stops the thread. Safe when not started.
void StopFlowMarks();

// The mark for a flow of `kind` judged on the snapshot of `store_version`, or
// 0 when marks are off or that snapshot's generation is not installed.
uint32_t FlowMark(uint64_t store_version, FlowKind kind);

// Whether the kernel rules accept, unqueued, the packet at `ip` (`len` bytes,
// the IPv4 total length applied) of a connection carrying `conn_mark` under
// generation `generation`: the rules of zel_final in code (replay applies
// them first to prove them equivalent).
bool KernelAcceptsMarked(uint32_t conn_mark, uint32_t generation, const unsigned char* ip,
                         uint32_t len);

// Records that a UDP datagram (`saddr`:`sport` to `daddr`:`dport`, network
// order addresses) passed on the snapshot of `store_version`, and tells whether
// the other direction passed on that snapshot too: only then may a mark cover
// the flow, since a reply is judged on its own addresses, ports and MAC. The
// memory is per queue thread (both directions of a flow share a queue under
// the address-pair hash; elsewhere the flow is simply never marked) and a
// slot another flow takes is forgotten.
bool UdpFlowPassedBothWays(uint64_t store_version, uint32_t saddr, uint32_t daddr, uint16_t sport,
                           uint16_t dport);

// Replay: every snapshot counts as installed under generation 1.
void SetReplayFlowMarks(bool on);

// Parts for tests: the next generation after `last` (1..16383, never 0), and
// the mark bits of a generation.
uint32_t NextFlowGeneration(uint32_t last);
inline uint32_t FlowMarkOf(uint32_t generation) { return generation << 16 & 0x3fff0000; }
