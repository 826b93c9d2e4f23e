/*
 * Decides whether one file transfer passes, first from its name and then from its data, keeping
 * whatever must outlive a call in the caller's TransferState. The protocols share these functions
 * and differ only in the policy table passed in. JudgeTransferName comes first; after it a caller
 * feeds either JudgeTransferChunk, which relies on the head_chunk flag, or JudgeTransferData,
 * which gathers the head by file offset and is closed by JudgeTransferEnd. Once a data check
 * refuses, state.refused makes later chunk and data calls return Block at once. The state must
 * start zeroed, because its flags and lengths are read before they are set.
 */
#include "transfer_judge.h"

#include <cstring>

#include "fileformat_check.h"

// While the head check is off, head_waits_for_check leaves head_examined at 0, so a check switched
// on during the transfer still judges the head. keep_record holds finished at false in the chunk
// and data calls; only JudgeTransferEnd sets it.
const TransferPolicy kFtpTransfer{.kind = RULES_FTP_FILE,
                                  .name_date = true,
                                  .refusal_logged_once = true,
                                  .track_always = true,
                                  .refused_reason = kReasonKept,
                                  .head_bytes = kFileHeadBytes,
                                  .head_pad_byte = false,
                                  .head_waits_for_check = true,
                                  .head_only = false,
                                  .text = TransferPolicy::kTextIllegalChar,
                                  .pass_every_chunk = true,
                                  .log_pass = true,
                                  .examine_head = true,
                                  .keep_record = true};
// With head_only a chunk after the head gets no decision, but a refused transfer still gets Block,
// because that test comes first.
const TransferPolicy kSftTransfer{.kind = RULES_SFT_FILE,
                                  .name_date = false,
                                  .refusal_logged_once = false,
                                  .track_always = false,
                                  .refused_reason = PKT_ALREADY_REFUSED,
                                  .head_bytes = kFileHeadBytes,
                                  .head_pad_byte = false,
                                  .head_waits_for_check = false,
                                  .head_only = true,
                                  .text = TransferPolicy::kTextNever,
                                  .pass_every_chunk = false,
                                  .log_pass = true,
                                  .examine_head = true,
                                  .keep_record = false};
// After the pass entry, further good chunks return NoDecision, since pass_every_chunk is off;
// their text is still scanned while both checks are on.
const TransferPolicy kSmbTransfer{.kind = RULES_SMB_FILE,
                                  .name_date = false,
                                  .refusal_logged_once = false,
                                  .track_always = false,
                                  .refused_reason = PKT_ALREADY_REFUSED,
                                  .head_bytes = kFileHeadBytes,
                                  .head_pad_byte = true,
                                  .head_waits_for_check = false,
                                  .head_only = false,
                                  .text = TransferPolicy::kTextHeadAndIllegal,
                                  .pass_every_chunk = false,
                                  .log_pass = true,
                                  .examine_head = true,
                                  .keep_record = false};

namespace {

// The daemon judges one file at once from its name and the head the client
// sent (or it read): the head always follows the name, every file passes
// that is not refused.
constexpr TransferPolicy Verify(RulesType kind, bool examine_head, bool log_pass) {
  // A head_bytes of 0 gives JudgeTransferChunk's check the whole buffer, whereas HeadSize turns
  // the same 0 into kFileHeadBytes when the head is gathered by offset.
  return TransferPolicy{.kind = kind,
                        .name_date = false,
                        .refusal_logged_once = false,
                        .track_always = true,
                        .refused_reason = kReasonKept,
                        .head_bytes = 0,
                        .head_pad_byte = false,
                        .head_waits_for_check = false,
                        .head_only = false,
                        .text = TransferPolicy::kTextNever,
                        .pass_every_chunk = true,
                        .log_pass = log_pass,
                        .examine_head = examine_head,
                        .keep_record = false};
}

}  // namespace

const TransferPolicy kFtpVerify = Verify(RULES_FTP_FILE, false, false);
const TransferPolicy kSftVerify = Verify(RULES_SFT_FILE, true, true);
// With log_pass off, Passed still answers Pass through pass_every_chunk, but asks for no entry,
// and JudgeTransferEnd asks for no end entry.
const TransferPolicy kSmbVerify = Verify(RULES_SMB_FILE, true, false);

namespace {

// With log false the entry stays None, which is how repeated packets of a refused transfer are
// blocked without another entry.
TransferJudgement Refused(int packet_reason, int file_reason, bool log) {
  TransferJudgement j;
  j.verdict = Verdict::Block;
  j.packet_reason = packet_reason;
  j.file_reason = file_reason;
  if (log) j.log = FileLogEntry::Refused;
  return j;
}

// A refusal by the data: the transfer stays refused, the entry is written.
TransferJudgement RefuseData(TransferState& state, int packet_reason, int file_reason) {
  // From here on the data calls answer Block before they hash, gather or scan anything.
  state.refused = 1;
  return Refused(packet_reason, file_reason, true);
}

// Under refusal_logged_once the entry needs a state whose logged flag is still 0. A zeroed state
// logs the first refused name and sets the flag; a second refusal on that state, or one with a
// null state, blocks without an entry.
TransferJudgement RefuseName(TransferState* state, const TransferPolicy& policy, int packet_reason,
                             int file_reason) {
  bool log = true;
  if (policy.refusal_logged_once) {
    log = state != nullptr && !state->logged;
    if (log) state->logged = 1;
  }
  // Without a state nothing remembers the refusal, so the caller has only the returned Block to
  // act on.
  if (state != nullptr) state->refused = 1;
  return Refused(packet_reason, file_reason, log);
}

// CheckFileHead returns 0 for a head that fits the extension. The head is refused only if it fits
// neither as it stands nor, where the policy allows a pad byte, one byte on.
bool HeadRefused(const TransferPolicy& policy, const char* ext, const unsigned char* data,
                 uint32_t len) {
  // The length is held as an int, so it is clamped first; a larger value would not fit and could
  // turn negative.
  int n = static_cast<int>(len > 0x7fffffffu ? 0x7fffffffu : len);
  if (policy.head_bytes > 0 && n > policy.head_bytes) n = policy.head_bytes;
  if (CheckFileHead(ext, data, n) == 0) return false;
  // The second try is one byte shorter: 16 bytes from data become 15 bytes from data + 1. The test
  // n > 0 keeps that length from going below zero.
  if (policy.head_pad_byte && data != nullptr && n > 0 && CheckFileHead(ext, data + 1, n - 1) == 0)
    return false;
  return true;
}

bool TextScanned(const TransferPolicy& policy, const OtherMonitorParam& param) {
  switch (policy.text) {
    case TransferPolicy::kTextIllegalChar: return param.ftpcheckfileillegalchar != 0;
    case TransferPolicy::kTextHeadAndIllegal:
      return param.ftpcheckfilehead != 0 && param.ftpcheckfileillegalchar != 0;
    default: return false;
  }
}

// The scan carries state.text from one chunk to the next, so chunks must be passed in the order
// they are to be read. Without an extension or data nothing is scanned and nothing is refused.
bool TextRefused(TransferState& state, const TransferPolicy& policy,
                 const OtherMonitorParam& param, const char* ext, const unsigned char* data,
                 uint32_t len) {
  if (!TextScanned(policy, param) || ext == nullptr || ext[0] == '\0' || data == nullptr ||
      len == 0)
    return false;
  int n = static_cast<int>(len > 0x7fffffffu ? 0x7fffffffu : len);
  if (CheckFileData(data, n, ext, &state.text) == 0) return false;
  state.text.illegal = 1;
  return true;
}

// The pass entry or the chunk's pass, once the checks found nothing.
TransferJudgement Passed(TransferState& state, const TransferPolicy& policy) {
  // The entry case comes first, so the chunk that logs the pass gets Pass under any logging
  // policy. For SMB the first good chunk gives Pass with an entry and the second gives NoDecision;
  // for FTP the second gives Pass without an entry.
  TransferJudgement j;
  if (policy.log_pass && !state.logged) {
    state.logged = 1;
    j.log = FileLogEntry::Passed;
    j.verdict = Verdict::Pass;
  } else if (policy.pass_every_chunk) {
    j.verdict = Verdict::Pass;
  }
  return j;
}

// Text of a content-checked type is scanned to the transfer's end.
bool TextLeft(const char* ext, const OtherMonitorParam& param) {
  return IfNeedCheckContent(ext) && param.ftpcheckfilehead != 0 &&
         param.ftpcheckfileillegalchar != 0;
}

}  // namespace

// The date rule is tried before the type rule, so a name that breaks both is refused with the date
// reasons. Both checks return non-zero for a refusal.
TransferJudgement JudgeTransferName(TransferState* state, const TransferPolicy& policy,
                                    const FileRulesView& rules, const char* ext,
                                    const char* date_name, const unsigned char* src,
                                    const unsigned char* dst, int direction,
                                    const HashLists& hashes) {
  if (policy.name_date &&
      CheckFileNameDays(rules, ext, date_name, src, dst, direction, policy.kind) != 0)
    return RefuseName(state, policy, PKT_FILENAME_DATE, FILE_NAMING_RULE);
  if (CheckFileExtName(rules, ext, src, dst, direction, policy.kind) != 0)
    return RefuseName(state, policy, PKT_FILE_TYPE, FILE_TYPE_BLOCKED);
  TransferJudgement j;
  const OtherMonitorParam& param = *rules.param;
  // A deny list alone is enough to track the transfer, because a file's hash is known only from
  // its data.
  j.track = policy.track_always || param.ftpcheckfilehead || param.ftpcheckfilesize ||
            !hashes.deny.empty();
  // An untracked transfer has no later data call that could ask for its pass entry, so it is asked
  // for here, with the verdict left at NoDecision.
  if (!j.track) j.log = FileLogEntry::Passed;
  return j;
}

// There is no state to mark here, so each call asks for its own refusal entry.
TransferJudgement JudgeTransferNoRoom() {
  return Refused(kReasonKept, FILE_CONCURRENCY_LIMIT, true);
}

// Judges the chunk where it lies: the head check sees only this chunk's bytes, and state.head,
// state.text_end and state.hash are left alone. A caller that needs the head gathered across
// writes, or the deny list applied, has to use JudgeTransferData.
TransferJudgement JudgeTransferChunk(TransferState& state, const TransferPolicy& policy,
                                     const OtherMonitorParam& param, const char* ext,
                                     const unsigned char* data, uint32_t len, bool head_chunk) {
  // FILE_PASSED is only a filler here: no entry is requested, so no file reason is written.
  if (state.refused) return Refused(policy.refused_reason, FILE_PASSED, false);
  bool head_on = param.ftpcheckfilehead != 0;
  if (policy.head_only && (!head_chunk || !head_on)) return TransferJudgement{};
  if (head_chunk && policy.examine_head) {
    if (head_on || !policy.head_waits_for_check) state.head_examined = 1;
    if (head_on && HeadRefused(policy, ext, data, len))
      return RefuseData(state, PKT_FILE_HEAD, FILE_HEAD_BLOCKED);
  }
  // The head is judged before the text, so a chunk that fails both is refused with the head
  // reasons.
  if (TextRefused(state, policy, param, ext, data, len))
    return RefuseData(state, PKT_ILLEGAL_TEXT, FILE_ILLEGAL_TEXT);
  TransferJudgement j = Passed(state, policy);
  j.finished = !policy.keep_record && !TextLeft(ext, param);
  return j;
}

namespace {

// Both 0 and a value above kFileHeadBytes become kFileHeadBytes. That is the size of state.head,
// and TakeHead writes up to the size returned here.
uint32_t HeadSize(const TransferPolicy& policy) {
  return policy.head_bytes > 0 && policy.head_bytes < kFileHeadBytes
             ? static_cast<uint32_t>(policy.head_bytes)
             : static_cast<uint32_t>(kFileHeadBytes);
}

// kTaken also covers data that add nothing to the head, such as an empty call. kChanged arises
// only in strict mode.
enum class HeadBytes { kTaken, kHole, kChanged };

// Takes the part of [offset, offset + len) that lies in the head. Bytes
// already gathered must come again unchanged (strict) or replace the gathered
// ones (the check is off: the copy follows what the receiver keeps); the rest
// must follow on from the gathered bytes without a hole.
HeadBytes TakeHead(TransferState& state, uint32_t size, uint64_t offset,
                   const unsigned char* data, uint32_t len, bool strict) {
  // With size 8, 4 bytes known and 6 bytes arriving at offset 2, end is 8 and overlap is 2: head
  // bytes 2 and 3 are compared, bytes 4 to 7 are copied from data + 2, and head_len becomes 8.
  const uint32_t known = state.head_len;
  if (len == 0) return HeadBytes::kTaken;
  if (offset >= size) return known == size ? HeadBytes::kTaken : HeadBytes::kHole;
  if (offset > known) return HeadBytes::kHole;
  // The offset is now below size and not above known, so the cast loses nothing and overlap cannot
  // go below zero.
  const auto at = static_cast<uint32_t>(offset);
  // Compares len with the room left instead of adding at + len, which could wrap around in 32
  // bits.
  const uint32_t end = at + (len < size - at ? len : size - at);
  const uint32_t overlap = (end < known ? end : known) - at;
  if (std::memcmp(state.head + at, data, overlap) != 0) {
    if (strict) return HeadBytes::kChanged;
    std::memcpy(state.head + at, data, overlap);
  }
  // Data that end inside the gathered bytes leave head_len alone, so the known part never shrinks.
  if (end > known) {
    std::memcpy(state.head + known, data + (known - at), end - known);
    state.head_len = static_cast<uint8_t>(end);
  }
  return HeadBytes::kTaken;
}

// kDecided comes only from the call that completes a good head; a head judged earlier gives kNone.
// kUnseen stands both for a hole and for changed bytes.
enum class HeadStep { kNone, kPending, kDecided, kUnseen, kRefused };

// The head's part of a call. With the check off the head is only copied;
// with it on, a head not yet judged is judged once complete, and one judged
// already may not change.
HeadStep JudgeHeadData(TransferState& state, const TransferPolicy& policy, bool head_on,
                       const char* ext, uint64_t offset, const unsigned char* data, uint32_t len) {
  const uint32_t size = HeadSize(policy);
  if (!head_on) {
    if (!policy.head_waits_for_check) state.head_examined = 1;
    // The copy goes on while the check is off, so that a check switched on later finds the bytes
    // already there. The result is dropped because a hole refuses nothing in this mode.
    TakeHead(state, size, offset, data, len, false);
    return HeadStep::kNone;
  }
  HeadBytes taken = TakeHead(state, size, offset, data, len, true);
  // Once the head counts as examined, only changed bytes matter. It may have been judged short,
  // with fewer bytes gathered than size, so a gap after them is not held against the transfer.
  if (state.head_examined)
    return taken == HeadBytes::kChanged ? HeadStep::kUnseen : HeadStep::kNone;
  // A head not yet examined must arrive without gaps: with nothing gathered, a first write at
  // offset 100 ends here as kUnseen.
  if (taken != HeadBytes::kTaken) return HeadStep::kUnseen;
  if (state.head_len < size) return HeadStep::kPending;
  state.head_examined = 1;
  return HeadRefused(policy, ext, state.head, state.head_len) ? HeadStep::kRefused
                                                               : HeadStep::kDecided;
}

// Text scanned by file offset: a byte held from the last chunk pairs only
// with the byte that follows it in the file.
bool TextRefusedAt(TransferState& state, const TransferPolicy& policy,
                   const OtherMonitorParam& param, const char* ext, uint64_t offset,
                   const unsigned char* data, uint32_t len) {
  // If the last data ended at offset 100, a held byte survives when the next data start at 100 and
  // is dropped when they start at 200, as the two bytes are not neighbours in the file.
  if (state.text.byte_held != 0 && offset != state.text_end) {
    state.text.byte_held = 0;
    state.text.held_byte = 0;
  }
  // Moves on even when the policy scans no text, so the offset is right if a setting turns the
  // scan on later.
  state.text_end = offset + len;
  return TextRefused(state, policy, param, ext, data, len);
}

// A record is done once nothing can change its decision.
bool DataFinished(const TransferPolicy& policy, const OtherMonitorParam& param, const char* ext,
                  const HashLists& hashes) {
  // Gathered head bytes can be written again while the check is on, and such a write must still
  // find the record to be compared with.
  const bool head_rewritable = policy.examine_head && param.ftpcheckfilehead != 0;
  return !policy.keep_record && !head_rewritable && !TextLeft(ext, param) && hashes.deny.empty();
}

// The file so far, hashed from its first byte without a hole, is denied.
// The running context goes on: its copy is finalized.
bool HashDenied(const FileHash& h, const HashListView& deny) {
  // These tests come before the digest, which is otherwise computed anew on every call that
  // carries data.
  if (deny.empty() || !h.started || h.partial) return false;
  unsigned char digest[kFileHashBytes];
  // The digest covers the file up to this call, so a listed file is caught with its last bytes; a
  // longer file is refused too if a call happens to end where its beginning matches a listed
  // digest.
  FileHashDigest(h, digest);
  return deny.Contains(digest);
}

}  // namespace

// The order is fixed: earlier refusal, hash, deny list, head, text, pass. The first check to
// refuse sets the reasons and ends the call.
TransferJudgement JudgeTransferData(TransferState& state, const TransferPolicy& policy,
                                    const OtherMonitorParam& param, const char* ext,
                                    uint64_t offset, const unsigned char* data, uint32_t len,
                                    const HashLists& hashes) {
  // Null data count as empty, so the steps below may read data whenever len is above 0.
  if (data == nullptr) len = 0;
  if (state.refused) return Refused(policy.refused_reason, FILE_PASSED, false);
  // Hashing comes before the early returns below; a call that skipped it would leave a hole and
  // the deny list could no longer match the file.
  FileHashAdd(state.hash, offset, data, len, FileHashing() || !hashes.deny.empty());
  // Whatever the name or type: before any other check can pass the data.
  if (len > 0 && HashDenied(state.hash, hashes.deny))
    return RefuseData(state, PKT_HASH_DENIED, FILE_HASH_DENIED);
  const bool head_on = param.ftpcheckfilehead != 0;
  if (policy.head_only && !head_on) return TransferJudgement{};
  HeadStep head = HeadStep::kNone;
  if (policy.examine_head) head = JudgeHeadData(state, policy, head_on, ext, offset, data, len);
  if (head == HeadStep::kUnseen) return RefuseData(state, PKT_HEAD_UNSEEN, FILE_HEAD_BLOCKED);
  if (head == HeadStep::kRefused) return RefuseData(state, PKT_FILE_HEAD, FILE_HEAD_BLOCKED);
  // Only the call that completes the head is judged further (SFT).
  if (policy.head_only && head != HeadStep::kDecided) return TransferJudgement{};
  // Text is scanned even while the head is incomplete, because these bytes will not be offered
  // again when the head is judged.
  if (TextRefusedAt(state, policy, param, ext, offset, data, len))
    return RefuseData(state, PKT_ILLEGAL_TEXT, FILE_ILLEGAL_TEXT);
  // An incomplete head can be refused by its text above, but the pass and its entry wait for the
  // call that completes it.
  if (head == HeadStep::kPending) return TransferJudgement{};
  TransferJudgement j = Passed(state, policy);
  j.finished = DataFinished(policy, param, ext, hashes);
  return j;
}

TransferJudgement JudgeTransferShortHead(TransferState& state, const TransferPolicy& policy,
                                         const OtherMonitorParam& param, const char* ext) {
  // A head of length 0 is not pending, so an empty file is neither refused nor passed here.
  const bool pending = !state.refused && policy.examine_head && param.ftpcheckfilehead != 0 &&
                       !state.head_examined && state.head_len > 0;
  if (!pending) return TransferJudgement{};
  // Makes a repeated call return an empty judgement instead of a second pass or refusal.
  state.head_examined = 1;
  return HeadRefused(policy, ext, state.head, state.head_len)
             ? RefuseData(state, PKT_FILE_HEAD, FILE_HEAD_BLOCKED)
             : Passed(state, policy);
}

TransferJudgement JudgeTransferEnd(TransferState& state, const TransferPolicy& policy,
                                   const OtherMonitorParam& param, const char* ext) {
  // This may set refused or logged, so the lines below have to read the state after it.
  TransferJudgement j = JudgeTransferShortHead(state, policy, param, ext);
  if (!state.refused) FileHashEnd(state.hash);
  // An entry for the end follows only a logged pass. An empty file under an active head check
  // never logged one and so gets none.
  j.end_entry = !state.refused && state.logged && policy.log_pass;
  j.finished = true;
  return j;
}

bool TransferReadsData(const TransferState& state, const TransferPolicy& policy,
                       const OtherMonitorParam& param, const char* ext,
                       const HashLists& hashes) {
  // A refused transfer is decided already: the caller can block its data without reading them.
  if (state.refused) return false;
  // The hash needs the file without a gap, so a deny list keeps the data being read even after the
  // head and text are settled.
  if (!hashes.deny.empty()) return true;
  if (policy.examine_head && param.ftpcheckfilehead != 0 && !state.head_examined) return true;
  return TextScanned(policy, param) && ext != nullptr && ext[0] != '\0' &&
         IfNeedCheckContent(ext) != 0;
}

// Depends on the settings alone, so it can be asked before the transfer has a state.
bool TransferHeadWanted(const TransferPolicy& policy, const OtherMonitorParam& param) {
  return policy.examine_head && param.ftpcheckfilehead != 0;
}
