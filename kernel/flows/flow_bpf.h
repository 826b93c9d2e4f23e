// Final flows forwarded at tc ingress by a BPF program of the engine's own
// (bpf/final_flows.bpf.c), before netfilter: the fastest way out of the
// queue. The program reads one map of flow keys the queue threads fill and
// one word, the installed generation; changing that word withdraws every key
// at once. It is attached to every Ethernet interface of the engine's
// namespace, through a link that ends with the engine's process where the
// kernel has them (tcx), else (or if asked: `tc filter show` lists it) as a
// tc filter that the next start removes.
#pragma once

#include <cstdint>
#include <vector>

#include "bpf/final_flows_map.h"

// Loads the program and attaches it: through links where the kernel has them
// (`links`), else as tc filters. 0, or -1 with a message (nothing stays
// attached).
int StartBpfFlows(bool links = true);
// Removes the tc filters an engine that died left on this namespace's
// interfaces (there are none where links carry the program).
void RemoveLeftBpfFilters();
// Interfaces that appeared since get the program too.
void AttachBpfToNewInterfaces();
// Whether the program runs on that interface (only flows between two such
// pass through it; the others stay queued).
bool BpfForwards(uint32_t ifindex);
// The generation whose keys pass; 0: none. False when the kernel refused.
bool SetBpfGeneration(uint32_t generation);
// The loaded program (-1: none): to run it on a packet of one's own.
int BpfProgramFd();
// Detaches every attachment; the maps stay open (a queue thread may still
// write) until ReleaseBpfFlows.
void DetachBpfFlows();
void ReleaseBpfFlows();

// Writes each key's value, in order (any thread); a value of generation 0
// withdraws its key. False when the kernel refused any (then some may be
// written, others not).
bool WriteBpfFlows(const std::vector<zel_flow_key>& keys, const std::vector<zel_flow_value>& values);
