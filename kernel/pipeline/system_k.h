// Protocol naming and the engine clock.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int kProtocolNameMax = 20;     // buffer of 21 bytes
inline constexpr int kAppProtocolNameMax = 30;  // buffer of 31 bytes

// IPv4 protocol number -> name ("TCP", "UDP", ...); empty for unlisted numbers.
// 0; -1 when `name` is null. `name` holds at least 21 bytes.
int GetProtocolNameByType(int protocol, char* name);
// Well-known TCP port -> application name ("FTP/TCP", ...); empty otherwise.
// 0; -1 when `name` is null. `name` holds at least 31 bytes.
int GetAppProtocolNamebyPort(int protocol, uint16_t port, char* name);
// The source port first, then the destination port. 0.
int GetAppProtocolName(int protocol, uint16_t sport, uint16_t dport, char* name);
// Every application name a port or an analyser gives, each once, in a fixed
// order for the life of the process (compiled rules keep bits by index).
std::span<const char* const> AppProtocolNames();
// The index of `name` in AppProtocolNames(), or -1.
int AppProtocolIndex(const char* name);

// "%d.%d.%d.%d" of an address in network order, into 16 bytes; without the
// formatter's cost, for the packet path.
void FormatDottedAddress(uint32_t addr, char (&out)[16]);

// Engine clock: wall-clock seconds since 1970 (UTC). In replay the packet's
// capture time stands in for the wall clock.
int64_t GetCurrentSecTime();
// The same moment in the host's local time, "%04d-%02d-%02d %02d:%02d:%02d",
// into `buf` (at least 20 bytes). Characters written (19); 0 and nothing written when `buf` is null.
int GetCurrentTime(char* buf);

// Re-reads the host's time zone (at start and when a refresh begins; queue
// threads take the new offset within a second) and notes the zone on stderr
// when it differs from the one noted before.
void FollowHostZone();

// Replay: pins the wall clock to `unix_seconds`. A negative value returns to
// CLOCK_REALTIME.
void SetEngineWallClock(int64_t unix_seconds);
