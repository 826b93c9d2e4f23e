// Final-flow marks: a flow whose verdict nothing later can change leaves the
// queue and is accepted by the kernel itself.
//
// The verdict of such a flow's packet carries a mark (a generation in bits
// 16..30); a mangle POSTROUTING rule saves it as the connection's mark, and a
// rule in the chain zel_final, jumped to before the queue rule, accepts the
// connection's later packets while their mark is the current generation. Every
// new rule snapshot (refresh, pause, any rule change) first empties zel_final,
// so no flow keeps a verdict from old rules; once the rules have been quiet
// for a moment a new generation is installed. The last generation is kept in
// a file so that an engine restart never reuses one.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t kFlowMarkMask = 0x7fff0000;

struct FlowMarkSettings {
  std::string iptables;         // command prefix, e.g. "iptables -w"
  std::string generation_file;  // where the last generation is kept
};

// Installs the chain and the save rule (after the queue hook, so the jump
// comes first). 0, or -1 with a message (marks stay off; the engine runs on).
int StartFlowMarks(const FlowMarkSettings& settings);
// Removes the rules and stops the thread. Safe when not started.
void StopFlowMarks();

// The mark for a final flow judged on the snapshot of `store_version`, or 0
// when marks are off or that snapshot's generation is not installed.
uint32_t FinalFlowMark(uint64_t store_version);

// Parts for tests: the next generation after `last` (1..32767, never 0), and
// the generation a mark carries.
uint32_t NextFlowGeneration(uint32_t last);
inline uint32_t FlowMarkOf(uint32_t generation) { return generation << 16 & kFlowMarkMask; }
