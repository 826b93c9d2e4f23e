// SMB's framing of a connection's byte stream: NetBIOS session messages
// wherever they start in a segment. A session message's judged part (its
// SMB header and command, a create's name, the first bytes of a write's or
// read's data) is gathered across segments and judged once whole; the rest
// of its data is either scanned on as it comes (a transfer whose text is
// still read) or skipped, and the kernel may pass what is skipped
// (Inspection::window). Keep-alives and the other session packets are
// skipped by their length.
#pragma once

#include <cstdint>
#include <vector>

#include "analyser.h"

// How much of a session message must be at hand before it is judged,
// given the first `have` bytes of it at `unit` (its 4-byte session header
// included; `total` is the whole message with that header). Returns a size
// in [have, total]; `have` when enough is here. `*data_at` is set to where
// the message's data begin when it carries file data (0 otherwise).
uint32_t SMBUnitNeeds(const unsigned char* unit, uint32_t have, uint32_t total,
                      uint32_t* data_at);

// The largest judged part gathered for one message; a message asking for
// more (a create's name beyond what the protocol allows) is refused.
inline constexpr uint32_t kSMBUnitMax = 128 * 1024;
// Data bytes gathered with a write or read before it is judged: the head.
inline constexpr uint32_t kSMBUnitDataBytes = 100;

class SmbStream final : public ConnectionState {
 public:
  // Data: the rest of a message read on; Skip: let through unread;
  // Refused: the rest of a refused message, refused as it comes.
  enum class Mode : uint8_t { Unit, Data, Skip, Refused };
  struct Side {
    Mode mode = Mode::Unit;
    std::vector<unsigned char> unit;  // the message gathered so far
    uint32_t total = 0;               // the message's length with its session header (0: unknown)
    uint32_t left = 0;                // Data, Skip: bytes of the message still to come
    uint32_t data_at = 0;             // Data: where its data begin in `unit`
    uint64_t data_done = 0;           // Data: data bytes of the message judged so far
    int32_t refused_reason = 0;       // Refused: the reason its further bytes get
  };
  Side side[2];
  bool sealed_logged = false;  // a sealed message's file log row was written
  size_t BufferedBytes() const override {
    return side[0].unit.capacity() + side[1].unit.capacity();
  }
};
