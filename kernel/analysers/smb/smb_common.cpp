/*
 * Reads little-endian message fields within bounds, splits a created file's name from its type,
 * and turns the shared transfer judge's answers into a verdict, a packet reason and file log
 * entries. A name goes through the parsers and JudgeSMBName, and ApplySMBNameJudgement carries out
 * the result. A transfer that is followed gets its record from InitSMBTransfer, then passes
 * through JudgeSMBChunk for its data and JudgeSMBClose at its end. The state between these calls
 * lives in the caller's SMBTransfer; removing a finished record is left to the caller.
 */
#include "smb_common.h"

#include <cstring>

#include "fileformat_check.h"
#include "kernel_to_usr.h"
#include "rules_check_uk.h"
#include "system_uk.h"

std::optional<uint8_t> SMBReader::U8(uint32_t off) const {
  if (!Has(off, 1)) return std::nullopt;
  return data_[off];
}

std::optional<uint16_t> SMBReader::U16(uint32_t off) const {
  if (!Has(off, 2)) return std::nullopt;
  return static_cast<uint16_t>(data_[off] | (data_[off + 1] << 8));
}

std::optional<uint32_t> SMBReader::U32(uint32_t off) const {
  if (!Has(off, 4)) return std::nullopt;
  uint32_t v = 0;
  // Starts at the highest byte, so 78 56 34 12 on the wire gives 0x12345678 whatever the host's
  // byte order or the field's alignment.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[off + i];
  return v;
}

std::optional<uint64_t> SMBReader::U64(uint32_t off) const {
  if (!Has(off, 8)) return std::nullopt;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[off + i];
  return v;
}

bool SMBReader::Bytes(uint32_t off, uint32_t n, unsigned char* out) const {
  // On failure `out` is left untouched. Zero bytes at the very end succeed, and the copy is then
  // skipped because the data pointer may be null.
  if (!Has(off, n)) return false;
  if (n) std::memcpy(out, data_ + off, n);
  return true;
}

uint32_t SMBReader::Avail(uint64_t off, uint64_t n) const {
  // Tested before the subtraction, which would otherwise wrap. With 100 bytes held, offset 90 and
  // n 50 give 10.
  if (off >= len_) return 0;
  uint64_t left = len_ - off;
  return static_cast<uint32_t>(n < left ? n : left);
}

SMBReader SMBReader::From(uint64_t off) const {
  if (off >= len_) return SMBReader(nullptr, 0);
  return SMBReader(data_ + off, static_cast<uint32_t>(len_ - off));
}

SMBPeers SMBPeersOf(uint32_t saddr, uint32_t daddr, bool response) {
  // Request and response swap source and destination; undoing that gives both the same peers, so a
  // response can find the record its request made.
  return response ? SMBPeers{daddr, saddr} : SMBPeers{saddr, daddr};
}

const char* const g_szSMBSpecialFile[kSMBSpecialFileCnt] = {"winreg", "lsarpc", "srvsvc",
                                                            "desktop.ini", "wkssvc"};

int IsSMBSpecialFile(const char* name, int name_len, int direction, int string_kind) {
  if (!name || name_len <= 0 || direction != DIR_DOWNLOAD) return -1;
  // Keeps the copy within `plain`, whose last byte stays zero as the terminator.
  if (name_len > kSMBMaxNameLen) name_len = kSMBMaxNameLen;
  char plain[kSMBMaxNameLen + 1] = {};
  if (string_kind == kSMBStringUnicode) {
    int count = 0;
    UnicodetoMultiChar(reinterpret_cast<const unsigned char*>(name), name_len, plain,
                       sizeof plain, &count);
  } else {
    int n = 0;
    for (int i = 0; i < name_len; ++i)
      if (name[i]) plain[n++] = name[i];
  }
  for (const char* special : g_szSMBSpecialFile)
    if (std::strcmp(plain, special) == 0) return 0;
  return -1;
}

namespace {

void SetExt(const char* text, int len, SMBFileName* out) {
  // Ten bytes at most go into the zeroed 12-byte field, so a terminator always remains for the
  // lower-casing and the length below.
  if (len > kSMBMaxExtLen) len = kSMBMaxExtLen;
  std::memset(out->ext, 0, sizeof out->ext);
  if (len > 0) std::memcpy(out->ext, text, len);
  Lowwer(out->ext);
  out->ext_len = static_cast<int32_t>(std::strlen(out->ext));
}

}  // namespace

// Positions are byte offsets, two per character. For `dir\a.TXT` (18 bytes) the name starts at 8
// and the dot is at 10, giving a 10-byte name `a.TXT` and the extension `txt`.
void ParseSMBUnicodeName(const unsigned char* bytes, int len, SMBFileName* out) {
  // Cleared before the checks, so a rejected input leaves an empty name and not old contents.
  std::memset(out, 0, sizeof *out);
  if (!bytes || len <= 0 || (len & 1)) return;
  // The directory and the extension are found in the whole name: a long path
  // must not hide the type of the file it names. Only the kept name is cut.
  auto unit = [&](int i) { return static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)); };
  int end = len;
  while (end >= 2 && unit(end - 2) == 0) end -= 2;
  int start = 0;
  int dot = -1;
  for (int i = 0; i + 1 < end; i += 2) {
    if (unit(i) == '\\') {
      start = i + 2;
      // A dot seen so far belonged to a directory: `v1.2\readme` has no extension.
      dot = -1;
    } else if (unit(i) == '.') {
      dot = i;
    }
  }
  // Both offsets and the limit are even, so the cut at 200 bytes never splits a 16-bit unit.
  out->name_len = end - start < kSMBMaxNameLen ? end - start : kSMBMaxNameLen;
  if (out->name_len > 0) std::memcpy(out->name, bytes + start, out->name_len);
  if (dot < 0) return;
  // At most 10 characters after the dot; non-ASCII ones keep both bytes, so
  // the 8-bit form is capped to the field as well.
  int ext_bytes = end - (dot + 2);
  if (ext_bytes > 2 * kSMBMaxExtLen) ext_bytes = 2 * kSMBMaxExtLen;
  char plain[2 * kSMBMaxExtLen + 1] = {};
  int count = 0;
  UnicodetoMultiChar(bytes + dot + 2, ext_bytes, plain, sizeof plain, &count);
  SetExt(plain, static_cast<int>(std::strlen(plain)), out);
}

// Sets only the extension; the name fields stay as they were. The text ends at `len` or at its
// first zero byte, and `report.tar.GZ` gives `gz`.
void ParseSMBExt8Bit(const char* text, int len, SMBFileName* out) {
  std::memset(out->ext, 0, sizeof out->ext);
  out->ext_len = 0;
  int dot = -1;
  for (int i = 0; i < len && text[i]; ++i)
    if (text[i] == '.') dot = i;
  if (dot < 0) return;
  int n = 0;
  while (dot + 1 + n < len && text[dot + 1 + n]) ++n;
  SetExt(text + dot + 1, n, out);
}

TransferJudgement JudgeSMBName(const RuleStore& rules, const char* ext, uint32_t saddr,
                               uint32_t daddr, int direction) {
  FileRulesView view{rules.g_FileRulesInfos, rules.g_nFileRulesCnt, &rules.g_OtherMonitorParam};
  return JudgeTransferName(nullptr, kSmbTransfer, view, ext, nullptr,
                           reinterpret_cast<const unsigned char*>(&saddr),
                           reinterpret_cast<const unsigned char*>(&daddr), direction);
}

namespace {

// A judgement without a reason or verdict of its own leaves the caller's values standing, so an
// earlier result is not wiped out.
void Apply(const TransferJudgement& j, int* reason, Verdict* verdict) {
  if (j.packet_reason != kReasonKept) *reason = j.packet_reason;
  if (j.verdict != Verdict::NoDecision) *verdict = j.verdict;
}

}  // namespace

void ApplySMBNameJudgement(const TransferJudgement& j, const SMBPeers& peers,
                           const SMBFileName& name, int string_kind, int direction, int* reason,
                           Verdict* verdict) {
  Apply(j, reason, verdict);
  if (j.log != FileLogEntry::None)
    WriteSMBFileLog(peers, name.name, name.name_len, string_kind, j.log_action(), direction,
                    j.file_reason);
}

int WriteSMBFileLog(const SMBPeers& peers, const char* name, int name_len, int string_kind,
                    int action, int direction, int reason) {
  return WriteFileTransLog(&peers.client, &peers.server,
                           reinterpret_cast<const unsigned char*>(name), name_len, string_kind,
                           action, direction, reason, FILE_PROTO_SMB);
}

int WriteSMBFileLog(const SMBPeers& peers, SMBTransfer& t, int action, int reason) {
  return WriteFileTransLog(&peers.client, &peers.server,
                           reinterpret_cast<const unsigned char*>(t.name), t.name_len,
                           t.string_kind, action, t.direction, reason, FILE_PROTO_SMB, &t.hash);
}

bool JudgeSMBChunk(const RuleStore& rules, SMBTransfer* t, uint64_t offset,
                   const unsigned char* data, uint32_t len, const SMBPeers& peers, int* reason,
                   Verdict* verdict, const SMBChunkPlace& place) {
  const OtherMonitorParam& param = rules.g_OtherMonitorParam;
  // Comes first because the steps below depend on its outcome. `*place.more` is only ever raised
  // here, never cleared, so the caller must start it at false.
  TransferJudgement j = JudgeTransferData(*t, kSmbTransfer, param, t->ext, offset, data, len);
  Apply(j, reason, verdict);
  if (j.log != FileLogEntry::None) WriteSMBFileLog(peers, *t, j.log_action(), j.file_reason);
  // A refused transfer's further data are refused as they come.
  if (place.more != nullptr && !j.finished &&
      (t->refused || TransferReadsData(*t, kSmbTransfer, param, t->ext)))
    *place.more = true;
  // The message's further data pass unread: the hash cannot be whole.
  if (place.more != nullptr && !*place.more && place.left > 0) FileHashUnseen(t->hash);
  return j.finished;
}

void JudgeSMBClose(const RuleStore& rules, SMBTransfer* t, const SMBPeers& peers, int* reason,
                   Verdict* verdict) {
  // The decision entry and the end entry are independent: one close can write both, the decision
  // first.
  TransferJudgement j = JudgeTransferEnd(*t, kSmbTransfer, rules.g_OtherMonitorParam, t->ext);
  Apply(j, reason, verdict);
  if (j.log != FileLogEntry::None) WriteSMBFileLog(peers, *t, j.log_action(), j.file_reason);
  if (j.end_entry)
    WriteFileEndLog(&peers.client, &peers.server, reinterpret_cast<const unsigned char*>(t->name),
                    t->name_len, t->string_kind, t->direction, FILE_PROTO_SMB, t->hash);
}

void InitSMBTransfer(SMBTransfer* t, const SMBFileName& name, int string_kind, int direction,
                     int64_t now) {
  // Copies the whole buffer, terminator included; both structs declare it with the same size.
  std::memcpy(t->name, name.name, sizeof t->name);
  t->name_len = name.name_len;
  std::memcpy(t->ext, name.ext, sizeof t->ext);
  Lowwer(t->ext);
  t->ext_len = name.ext_len;
  t->string_kind = string_kind;
  t->direction = static_cast<uint8_t>(direction);
  // Counts creation as activity, so a new record does not look idle before its first data.
  t->last_activity = SMBClockLow(now);
}

uint32_t SMBClockLow(int64_t now) { return static_cast<uint32_t>(now); }

// The unsigned difference is read as signed, so it survives the 32-bit wrap: last activity
// 0xFFFFFFF0 and now 0x10 are 32 seconds apart, not idle. A distance of 599 is still active, 600
// is idle.
int IfSMBIdle(const SMBTransfer& t, int64_t now) {
  // Wrap-safe distance on the 32-bit field.
  int64_t d = static_cast<int32_t>(SMBClockLow(now) - t.last_activity);
  return (d >= kSMBIdleSeconds || d <= -kSMBIdleSeconds) ? 1 : 0;
}
