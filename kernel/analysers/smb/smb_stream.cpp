/*
 * Works out from the first bytes of a session message how many must be gathered before it can be
 * judged. SMBUnitNeeds checks the signature and hands over to the SMB1 or SMB2 parser, which asks
 * for just enough to read its next fields. An answer above `have` therefore means asking again
 * once that many bytes are there. Nothing is kept between calls, and only WithHead sets a data
 * position.
 */
#include "smb_stream.h"

#include <algorithm>

#include "smb1_analyse.h"
#include "smb2_analyse.h"

namespace {

constexpr uint32_t kSessionHeader = 4;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Bytes are widened before the shift: as an int, a top byte of 0x80 or more would reach the sign
// bit.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A write's or read's judged part: up to its data and the head of them.
uint32_t WithHead(uint32_t have, uint32_t total, uint32_t data_at, uint32_t data_len,
                  uint32_t* out_data_at) {
  *out_data_at = data_at;
  // The length is clipped before the sum, so a huge one cannot wrap it. With data_at 116, data_len
  // 65536 and have 80 this asks for 216 bytes, or total if that is less.
  uint32_t want = data_at + std::min(data_len, kSMBUnitDataBytes);
  return std::min(std::max(want, have), total);
}

uint32_t SMB1Needs(const unsigned char* u, uint32_t have, uint32_t total, uint32_t* data_at) {
  const uint32_t params = kSessionHeader + kSMB1HeaderSize;  // the word count
  if (have < params + 1) return std::min(params + 1, total);
  const unsigned char* m = u + kSessionHeader;
  // Each parameter word takes two bytes: a count of 12 ends 27 bytes after params (1 + 24 + 2).
  const uint32_t words_end = params + 1 + 2u * u[params] + 2;  // and the byte count
  if (have < words_end) return std::min(words_end, total);
  const uint8_t command = m[4];
  const bool response = (m[9] & 0x80) != 0;
  const unsigned char* w = u + params;
  // A write's or read's chain goes on after its data: the whole message is judged.
  const bool data_command = command == kSMB1CmdWriteAndX || command == kSMB1CmdReadAndX;
  if (data_command && u[params] >= 2 && w[1] != 0xFF) return total;
  // Word n lies at w + 1 + 2n, so the data offset at w + 23 needs all 12 words. It counts from the
  // SMB header, hence the added session header.
  if (command == kSMB1CmdWriteAndX && !response && u[params] >= 12)
    return WithHead(have, total, kSessionHeader + Le16(w + 23),
                    Le16(w + 21) | static_cast<uint32_t>(Le16(w + 19)) << 16, data_at);
  if (command == kSMB1CmdReadAndX && response && u[params] >= 12)
    return WithHead(have, total, kSessionHeader + Le16(w + 13),
                    Le16(w + 11) | static_cast<uint32_t>(Le16(w + 15)) << 16, data_at);
  if (command == kSMB1CmdNtCreateAndX || command == kSMB1CmdClose ||
      command == kSMB1CmdReadAndX)
    return total;
  return have;
}

uint32_t SMB2Needs(const unsigned char* u, uint32_t have, uint32_t total, uint32_t* data_at) {
  const uint32_t body = kSessionHeader + kSMB2HeaderSize;
  if (have < body) return std::min(body, total);
  const unsigned char* m = u + kSessionHeader;
  const uint16_t command = Le16(m + 12);
  const bool response = (Le32(m + 16) & 0x1) != 0;
  if (Le32(m + 20) != 0) return total;  // a compound chain is judged whole
  if (command == kSMB2CmdWrite && !response) {
    if (have < body + 16) return std::min(body + 16, total);
    return WithHead(have, total, kSessionHeader + Le16(u + body + 2), Le32(u + body + 4), data_at);
  }
  // Only a successful read reply is laid out this way; one with another status falls through and
  // is judged whole.
  if (command == kSMB2CmdRead && response && Le32(m + 8) == 0) {
    if (have < body + 8) return std::min(body + 8, total);
    return WithHead(have, total, kSessionHeader + u[body + 2], Le32(u + body + 4), data_at);
  }
  if (command == kSMB2CmdCreate || command == kSMB2CmdClose || command == kSMB2CmdRead)
    return total;
  return have;
}

}  // namespace

uint32_t SMBUnitNeeds(const unsigned char* unit, uint32_t have, uint32_t total,
                      uint32_t* data_at) {
  *data_at = 0;
  const uint32_t signature = kSessionHeader + 4;
  if (have < signature) return std::min(signature, total);
  const unsigned char* m = unit + kSessionHeader;
  if (m[1] != 'S' || m[2] != 'M' || m[3] != 'B') return have;
  switch (m[0]) {
    case 0xFF: return SMB1Needs(unit, have, total, data_at);
    case 0xFE: return SMB2Needs(unit, have, total, data_at);
    default: return have;  // sealed, or unknown: the signature says all
  }
}
