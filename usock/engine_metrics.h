// The engine's counters on the metrics endpoint (zel_engine_*): read from the
// page the engine publishes (common/engine_counters.h) and from the kernel's
// NFQUEUE statistics of this network namespace.
#pragma once

#include <string>
#include <string_view>

#include "engine_counters.h"

class PromWriter;

// zel_engine_up and, when the page is there and its engine alive, every
// counter of it.
void RenderEngineCounters(PromWriter& out, const std::string& page_path);
void RenderEngineCounters(PromWriter& out, const EngineCounters* page, bool alive);
// Kernel-side drops of the queues first..first+count-1 (count 0: every queue
// listed) from the text of /proc/net/netfilter/nfnetlink_queue.
void RenderNfqueueStats(PromWriter& out, std::string_view proc_text, int first, int count);

inline constexpr const char* kNfqueueProcPath = "/proc/net/netfilter/nfnetlink_queue";
