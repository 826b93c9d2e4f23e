// Engine load and unload, and the per-packet entry of the attachment.
#pragma once

#include <string>

#include "rules_check.h"

struct ModuleParams {
  std::string channel_socket;  // empty: no channel (replay)
  bool attach = false;         // live: bind the queues and install the FORWARD rule
  int first_queue = 0;
  int queues = 1;
  std::string hook_add;     // command text, {first}/{last} replaced
  std::string hook_remove;
  // Final flows leave the queue (flow_marks.h); empty iptables: off.
  bool marks_bpf = false;  // through the tc program where it loads
  bool marks_bpf_links = true;  // the program on tcx links where the kernel has them
  std::string marks_iptables;
  std::string marks_nft;
  std::string hook6_add;    // the same for IPv6 (empty: none)
  std::string hook6_remove;
  bool reset_refused = true;  // live: refused transfers end with resets sent to both ends
};

// Load: attach (live), reset the store, open the channel. 0, or -1 when the
// engine could not attach to the forwarding path (nothing would be inspected).
int init_module(const ModuleParams& params);
inline int ZEL_Init(const ModuleParams& params) { return init_module(params); }
// Unload: detach (removes the FORWARD rule), close the channel, UnInit.
void cleanup_module();
inline void ZEL_Exit() { cleanup_module(); }

// Verdict of one forwarded packet (hook number ignored).
int ZEL_HookForward(unsigned int hooknum, const ZelPacket* skb);

// Resets every analyser of the table. 0.
int UnInit();
