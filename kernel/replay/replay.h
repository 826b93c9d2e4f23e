// Replay: the live pipeline driven from a capture file instead of the queues.
#pragma once

#include <string>

struct ReplayOptions {
  std::string pcap;      // IN.pcap
  std::string frames;    // concatenated 2064-byte frames applied first; may be empty
  std::string events;    // where the frames the engine sends go; may be empty
  std::string verdicts;  // "N accept" / "N drop" lines; may be empty
  // Apply the kernel's final-flow rules first, as the live engine installs
  // them: a connection's mark from its accepted packets, and its later
  // packets that the rules accept never reach the pipeline.
  bool kernel_marks = false;
  // Judge on the rule texts instead of their compiled forms (tests compare).
  bool text_rules = false;
  // "N SRC:PORT > DST:PORT seq S ack A" per reset the engine would send,
  // N the packet that caused it; may be empty. Replay never sends them.
  std::string resets = {};
};

struct ReplayStats {
  unsigned long long packets = 0, accepted = 0, dropped = 0;
  unsigned long long kernel_accepted = 0;
  // Held segments the replay sent again (alone or joined with the next);
  // packets, accepted and dropped count the capture's packets only.
  unsigned long long resent = 0;  // of `accepted`: by the kernel rules (kernel_marks)
  double seconds = 0;  // time spent in the pipeline loop
};

// Runs one replay. 0 ok; 2 with a message on standard error when an input or
// output cannot be used; 3 when the capture is damaged part-way (the verdicts
// and events up to the damage are written).
int RunReplay(const ReplayOptions& options, ReplayStats* stats = nullptr);
// Applies a frames file through the channel's receive routine. false when unreadable.
bool ApplyFramesFile(const std::string& path);
