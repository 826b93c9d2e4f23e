// The engine's counters, published for zel_usock's metrics endpoint through
// a file-backed page beside the channel socket (layout: engine_counters.h).
//
// Why a page and not a channel message: the packet path adds to the counters
// with one relaxed atomic and nothing else, the fixed channel stays as it is,
// the daemon reads current values at scrape time without asking the engine,
// and the counters survive a restart of zel_usock. The engine serving HTTP
// itself would put a listener into the packet-judging process.
//
// Counters that the engine keeps elsewhere already (queue totals, malformed
// counts, tracking-table sizes) are copied in by a publisher thread twice a
// second; the hooks below add to the page directly.
#pragma once

#include <cstdint>
#include <string>

#include "engine_counters.h"

// One dropped packet with its reason code (stopreason).
void CountPacketDrop(int reason);
// One file verdict of an analyser: FileProtocol, FileReason (0 passed).
void CountFileDecision(int protocol, int reason);
// One configuration snapshot published.
void CountRuleStorePublished();

// Maps the page at `path` (replacing an old file) and starts the publisher.
// 0, or -1 with a message on standard error: the engine then runs without
// publishing and the counters stay in its own memory.
int StartCounterPage(const std::string& path);
// Stops the publisher after one last copy and removes the file.
void StopCounterPage();

// The live counters (tests, replay).
const EngineCounters& EngineCounterValues();
// Copies the sampled counters into the page now.
void PublishSampledCounters();
