// Channel to the daemon, the rule store it fills, and the engine's event logs.
// The entry point for callers and tests; each part is its own unit:
//   rule_store.h   the configuration as published snapshots, RuleStoreReader
//   rule_intake.h  the daemon's configuration messages applied to the store
//   channel.h      the socket, its receive thread, frames to the daemon
//   event_log.h    packet and file decision logs, debug texts
#pragma once

#include "channel.h"
#include "event_log.h"
#include "rule_intake.h"
#include "rule_store.h"
