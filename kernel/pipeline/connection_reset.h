// Ending a refused file transfer at once for both ends: the engine sends each
// end a TCP reset as if from the other, so neither waits for its time-out
// and the server gives its session and ports back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// One reset segment. Addresses in network order, ports in host order; `seq`
// is the receiver's next expected byte (it accepts a reset only there),
// `ack` the next byte the receiver itself would send.
struct ResetSegment {
  uint32_t saddr = 0, daddr = 0;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  bool operator==(const ResetSegment&) const = default;
};

inline constexpr size_t kResetPacketSize = 40;  // IPv4 and TCP headers, no options

// The IPv4/TCP packet of `r` (RST and ACK), both checksums computed.
void BuildResetPacket(const ResetSegment& r, unsigned char out[kResetPacketSize]);

// Whether a refusal for this packet reason is a file verdict (the transfer
// itself was refused, not the stream's framing or a limit).
bool IsFileRefusal(int32_t reason);

// Where resets go instead of the network (replay and tests); empty: the
// socket. Set before the queue threads start.
using ResetSink = std::function<void(const ResetSegment&)>;
void SetResetSink(ResetSink sink);

// The raw socket the engine sends resets through, opened at start in its
// network namespace. False (with the reason on standard error) when it
// cannot be opened: refused transfers then end at their time-outs.
bool OpenResetSocket();
void CloseResetSocket();

// Sends both resets of a refused segment from `saddr`:`sport` to
// `daddr`:`dport`: to its receiver as from its sender at `receiver_next`,
// and to its sender as from its receiver at `sender_next`. Never blocks.
void SendConnectionReset(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                         uint32_t receiver_next, uint32_t sender_next);

// Resets sent, and those the socket refused, since start.
uint64_t ResetsSent();
uint64_t ResetsFailed();
