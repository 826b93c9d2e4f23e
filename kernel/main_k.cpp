#include "main_k.h"

#include <cstdio>

#include "analyser.h"
#include "connection_reset.h"
#include "content_naming.h"
#include "flow_marks.h"
#include "kernel_to_usr.h"
#include "nfqueue.h"
#include "system_k.h"
#include "system_uk.h"
#include "tcp_stream.h"

namespace {
bool g_Attached = false;
}

int init_module(const ModuleParams& params) {
  SetClockSource(&GetCurrentSecTime);
  FollowHostZone();
  if (params.attach) {
    // Attached, the engine forwards real traffic: from its first packet until
    // the daemon's first whole refresh, empty tables must not pass file transfers.
    AwaitConfiguration();
    if (params.reset_refused) OpenResetSocket();
    if (AttachQueues(params.first_queue, params.queues, params.hook_add, params.hook_remove,
                     params.hook6_add, params.hook6_remove) != 0) {
      CloseResetSocket();
      return -1;
    }
    g_Attached = true;
    if (!params.marks_iptables.empty() &&
        StartFlowMarks({params.marks_bpf, params.marks_bpf_links, params.marks_iptables,
                        params.marks_nft}) != 0)
      std::fprintf(stderr, "zel_module: final flows off: every packet is queued\n");
  }
  ResetAllRulesParam();
  ResetEventLogs();
  // Without a channel the engine still runs, on empty tables.
  if (!params.channel_socket.empty() && create_netlink(params.channel_socket.c_str()) != 1)
    std::fprintf(stderr, "zel_module: no channel, running without configuration\n");
  return 0;
}

void cleanup_module() {
  if (g_Attached) {
    // The queue threads write final flows until they stop.
    DetachQueues();
    StopFlowMarks();
    CloseResetSocket();
    g_Attached = false;
  }
  close_netlink();
  UnInit();
}

int ZEL_HookForward(unsigned int, const ZelPacket* skb) { return RulesMatch(skb, 0); }

int UnInit() {
  for (Analyser* a : Analysers()) a->Reset();
  ResetStreams();
  ResetContentNaming();
  return 0;
}
