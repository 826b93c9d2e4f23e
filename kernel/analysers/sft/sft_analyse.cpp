/*
 * Decodes SFT headers and bodies, read through one little-endian Reader that refuses to step past
 * the end. SFT_AnalyseHead gives the command, SFT_BodyKind tells which body goes with it, and the
 * connection and transfer parsers fill a zeroed record from that body. SFT_ScanUpDownFields walks
 * the same transfer layout on a partial body, so a change to the fields must be made in both it
 * and SFT_AnalyseUpDownPacket. Parsed transfer records point into the body and are usable only
 * while it lives.
 */
#include "sft_analyse.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "system_uk.h"

namespace {

// Bounds-checked little-endian reader over one message body.
class Reader {
 public:
  Reader(const unsigned char* p, uint32_t len) : p_(p), len_(len) {}
  uint32_t remaining() const { return len_ - pos_; }
  const unsigned char* here() const { return p_ + pos_; }
  bool skip(uint32_t n) {
    // Compared with what is left, since pos_ + n could wrap for a length taken from the message.
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  bool bytes(void* out, uint32_t n) {
    if (n > remaining()) return false;
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(unsigned char* v) { return bytes(v, 1); }
  bool u16(uint16_t* v) {
    unsigned char b[2];
    if (!bytes(b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
  }
  bool u32(uint32_t* v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    *v = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return true;
  }
  bool u64(uint64_t* v) {
    uint32_t lo = 0, hi = 0;
    // The low word comes first: 01 00 00 00 02 00 00 00 reads as 0x200000001.
    if (!u32(&lo) || !u32(&hi)) return false;
    *v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  // A length-prefixed text; its bytes stay in the body.
  bool text(const unsigned char** start, uint32_t* n) {
    uint32_t len = 0;
    if (!u32(&len) || len > remaining()) return false;
    *start = here();
    *n = len;
    pos_ += len;
    return true;
  }

 private:
  const unsigned char* p_;
  uint32_t len_;
  uint32_t pos_ = 0;
};

}  // namespace

int SFT_AnalyseHead(const unsigned char* msg, uint32_t len, SFTHead* head) {
  if (!msg || !head || len < kSftHeaderSize) return -1;
  if (msg[0] != 'S' || msg[1] != 'F' || msg[2] != 'T') return -1;
  // The reader starts at byte 8: MID at 8 to 11, body length at 12, command at 16, sub-command at
  // 18. The 16 bytes it covers hold these 12, so the results need no check.
  Reader r(msg + 8, kSftHeaderSize - 8);
  r.bytes(head->mid, 4);
  r.u32(&head->body_len);
  r.u16(&head->cmd);
  r.u16(&head->sub_cmd);
  return 0;
}

SftBody SFT_BodyKind(const SFTHead& head) {
  switch (head.cmd) {
    case 0:
    case 1:
      if (head.sub_cmd == 4 || head.sub_cmd == 9) return SftBody::kConnection;
      return head.sub_cmd == 11 ? SftBody::kDisconnect : SftBody::kIgnored;
    case 4:
      return head.sub_cmd == 0 ? SftBody::kTransfer : SftBody::kIgnored;
    case 5:
      return head.sub_cmd == 82 || head.sub_cmd == 83 ? SftBody::kTransfer : SftBody::kIgnored;
    case 6:
      return head.sub_cmd == 0 || head.sub_cmd == 98 ? SftBody::kTransfer : SftBody::kIgnored;
    case 8:
      return SftBody::kData;
    default:
      return SftBody::kIgnored;
  }
}

namespace {

// Transfer fields around the three texts (see SFT_AnalyseUpDownPacket).
constexpr uint32_t kFieldsBeforeTexts = 4 + 4;              // FID, skipped
constexpr uint32_t kFieldsAfterTexts = 8 + 8 + 4 + 1 + 1;  // skipped, offset, length, skipped, flag
constexpr uint32_t kExtensionBytes = 32;

// Checks that the fields so far end at `end` within every limit; the status
// to answer with when they do not.
std::optional<SftFieldsScan> FieldEnd(uint64_t end, uint32_t have, uint32_t body_len, uint32_t max) {
  if (end > body_len) return SftFieldsScan{SftFieldsScan::kMalformed, 0};
  if (end > max) return SftFieldsScan{SftFieldsScan::kTooLong, 0};
  if (end > have) return SftFieldsScan{SftFieldsScan::kNeedMore, static_cast<uint32_t>(end)};
  return std::nullopt;
}

uint32_t Le32(const unsigned char* b) {
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

SftFieldsScan SFT_ScanUpDownFields(const unsigned char* body, uint32_t have, uint32_t body_len,
                                   uint32_t max) {
  have = std::min(have, body_len);
  // 64 bits wide, so three 32-bit text lengths cannot wrap it. With empty texts the fields end at
  // 8 + 3 * 4 + 22 = 42, or 74 with the extension; with have = 10 and body_len = 100 the first
  // check asks for 12 bytes.
  uint64_t end = kFieldsBeforeTexts;
  for (int text = 0; text < 3; ++text) {
    end += 4;
    if (auto s = FieldEnd(end, have, body_len, max)) return *s;
    // FieldEnd has just shown these four length bytes to be present. The text itself is checked
    // with the field after it.
    end += Le32(body + end - 4);
  }
  end += kFieldsAfterTexts;
  if (auto s = FieldEnd(end, have, body_len, max)) return *s;
  // The flag is the last of the fixed fields, so it sits just before end.
  if (body[end - 1] != 0) {
    end += kExtensionBytes;
    if (auto s = FieldEnd(end, have, body_len, max)) return *s;
  }
  return SftFieldsScan{SftFieldsScan::kComplete, static_cast<uint32_t>(end)};
}

int SFT_AnalyseConnPacket(const unsigned char* body, uint32_t len, SFTConnPacket* out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof *out);
  if (!body) return -1;
  Reader r(body, len);
  const unsigned char* t = nullptr;
  uint32_t n = 0;
  // A body that ends early still gives 0: claimed and count stay at zero from the memset.
  if (!r.skip(4) || !r.text(&t, &n) || !r.text(&t, &n) || !r.text(&t, &n) || !r.u32(&out->claimed))
    return 0;
  // Endpoints beyond the record's ten are read past but not kept.
  for (uint32_t i = 0; i < out->claimed && r.remaining() >= kSftEndpointSize; ++i) {
    SFTEndpoint ep{};
    r.bytes(ep.addr, kSftAddrText);
    r.u16(&ep.port);
    if (out->count < kSftMaxEndpoints) out->endpoints[out->count++] = ep;
  }
  return 0;
}

int SFT_AnalyseUpDownPacket(const unsigned char* body, uint32_t len, SFTUpDownPacket* out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof *out);
  if (!body) return -1;
  Reader r(body, len);
  const unsigned char* name = nullptr;
  const unsigned char* t = nullptr;
  uint32_t name_len = 0, n = 0;
  if (!r.bytes(out->fid, 4) || !r.skip(4) || !r.text(&name, &name_len) || !r.text(&t, &n) ||
      !r.text(&t, &n) || !r.skip(8) || !r.u64(&out->offset) || !r.u32(&out->chunk_len) ||
      !r.skip(1) || !r.u8(&out->ext_flag))
    return -1;
  if (out->ext_flag && !r.skip(32)) return -1;
  // A 300-byte name keeps 255 bytes in name, ended by the zeroed byte after them, while full_name
  // still covers all 300.
  out->name_len = static_cast<int>(std::min<uint32_t>(name_len, kSftNameMax));
  std::memcpy(out->name, name, static_cast<size_t>(out->name_len));
  out->full_name = reinterpret_cast<const char*>(name);
  out->full_name_len = name_len;
  out->data = r.here();
  out->data_len = r.remaining();
  return 0;
}

int SFT_Parse_FileExtName(const char* name, int name_len, char* ext, int* ext_len) {
  if (!name || !ext || !ext_len) return -1;
  std::memset(ext, 0, kSftExtMax + 1);
  *ext_len = 0;
  // The name ends at a NUL; bytes after it must not lend it another type.
  if (const void* nul = std::memchr(name, 0, static_cast<size_t>(std::max(name_len, 0))))
    name_len = static_cast<int>(static_cast<const char*>(nul) - name);
  if (name_len <= 0) return 0;
  const char* dot = static_cast<const char*>(memrchr(name, '.', static_cast<size_t>(name_len)));
  if (!dot) return 0;
  const char* start = dot + 1;
  // At most 10 characters are copied, so the eleventh byte cleared above keeps ext terminated for
  // Lowwer.
  int k = std::min<int>(static_cast<int>(name + name_len - start), kSftExtMax);
  int i = 0;
  while (i < k && start[i]) ++i;  // an embedded NUL ends the extension
  std::memcpy(ext, start, static_cast<size_t>(i));
  Lowwer(ext);
  *ext_len = i;
  return 0;
}
