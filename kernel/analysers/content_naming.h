// Naming by content: a TCP connection that no port, custom port or followed
// connection names is named by its first payload, through the analysers'
// content probes (analyser.h). The probe runs once per connection; what it
// found (an analyser, or nothing) is kept in a table of recent connections
// until the connection's tuple opens again with a SYN or its slot is taken
// (an unnamed connection never takes a named one's slot).
#pragma once

#include <cstdint>

class Analyser;
struct Flow;

// The analyser the connection's first payload named, or null. `syn`: the
// segment opens a connection (what was found for its tuple is forgotten).
// `unnamed` (when given) is set when the table holds the connection as probed
// and named nothing: no later segment of it is probed again.
Analyser* NameByContent(const Flow& flow, const unsigned char* payload, uint32_t len, bool syn,
                        bool* unnamed = nullptr);
// Whether some analyser could claim the payload once more of it is here.
bool ProbeWantsMore(const unsigned char* payload, uint32_t len);
// The probes alone, in table order: the first analyser that claims the payload.
Analyser* ProbeContent(const unsigned char* payload, uint32_t len);
// Forgets every connection (engine reset, tests).
void ResetContentNaming();
