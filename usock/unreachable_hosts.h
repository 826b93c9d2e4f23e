// Share hosts a download check could not reach (no answer in time, refused,
// no route), remembered for [network] unreachable_hold_s so that more checks
// naming them pass at once, as an unreachable share passes, instead of each
// holding a worker until its time is up.
#pragma once

#include <cstdint>

// Whether host (IPv4, network order) failed to answer within the hold time.
bool HostRecentlyUnreachable(uint32_t host);
// Notes a host that did not answer now.
void NoteHostUnreachable(uint32_t host);
// Forgets every host (tests, and a changed setting).
void ForgetUnreachableHosts();
