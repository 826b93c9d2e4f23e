// Attachment to the host's forwarding path through NFQUEUE.
#pragma once

#include <string>

// Binds queues first..first+count-1 (one thread each), then installs the
// FORWARD rule by running `hook_add` with {first}/{last} replaced, and the
// IPv6 one by `hook6_add` (when not empty). 0, or -1 with a message on
// standard error (nothing is left installed).
int AttachQueues(int first, int count, const std::string& hook_add, const std::string& hook_remove,
                 const std::string& hook6_add = "", const std::string& hook6_remove = "");
// Removes the FORWARD rules, then stops the queue threads and unbinds.
void DetachQueues();

// What judges each queued packet: the engine's hook unless replaced (the
// accept-everything listener of the benchmarks). Set before attaching.
struct ZelPacket;
using PacketHandler = int (*)(unsigned int hooknum, const ZelPacket* skb);
void SetPacketHandler(PacketHandler handler);

// Replaces {first} and {last} in a command text.
std::string ExpandQueueCommand(const std::string& text, int first, int last);

// Packets seen per queue since attach (status and tests).
struct QueueCounters {
  unsigned long long packets = 0, dropped = 0, overruns = 0;  // overruns: receive buffer full
};
QueueCounters GetQueueCounters();
