/*
 * Judges a file transfer in two stages, with one TransferPolicy per protocol steering the same
 * functions instead of separate code paths. JudgeTransferName checks the name against the rules
 * and says whether the data must be followed; JudgeTransferChunk then judges the data piece by
 * piece. Both record a refusal in the caller's TransferState, so a name refused there also blocks
 * the chunks that come after it. Each call returns a TransferJudgement carrying the verdict, the
 * reasons, what to log and whether the transfer needs more tracking. The caller must pass the same
 * state and policy for one file throughout.
 */
#include "transfer_judge.h"

#include "fileformat_check.h"

// With keep_record set, JudgeTransferChunk never reports this kind as finished, so the state
// outlives a passed head and can go on refusing or scanning later chunks.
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
// head_only limits judgement to the head chunk, and only while the head check is switched on;
// other chunks get a default judgement unless the file was already refused.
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
  // A head_bytes of 0 lifts the cap in HeadRefused, so the whole supplied head is examined.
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

// The two flags are examine_head, then log_pass: FTP neither examines the head nor logs a pass,
// SFT does both, SMB examines the head but leaves passes unlogged.
const TransferPolicy kFtpVerify = Verify(RULES_FTP_FILE, false, false);
const TransferPolicy kSftVerify = Verify(RULES_SFT_FILE, true, true);
const TransferPolicy kSmbVerify = Verify(RULES_SMB_FILE, true, false);

namespace {

TransferJudgement Refused(int packet_reason, int file_reason, bool log) {
  TransferJudgement j;
  j.verdict = Verdict::Block;
  j.packet_reason = packet_reason;
  j.file_reason = file_reason;
  if (log) j.log = FileLogEntry::Refused;
  return j;
}

// Under refusal_logged_once the logged flag lets only the first refusal through to the log, and a
// null state yields no log entry at all. Other policies log every refused name, with or without a
// state.
TransferJudgement RefuseName(TransferState* state, const TransferPolicy& policy, int packet_reason,
                             int file_reason) {
  bool log = true;
  if (policy.refusal_logged_once) {
    log = state != nullptr && !state->logged;
    if (log) state->logged = 1;
  }
  if (state != nullptr) state->refused = 1;
  return Refused(packet_reason, file_reason, log);
}

bool HeadRefused(const TransferPolicy& policy, const char* ext, const unsigned char* data,
                 uint32_t len) {
  // Clamped before the cast, since a length such as 0x80000000 would turn negative as an int.
  int n = static_cast<int>(len > 0x7fffffffu ? 0x7fffffffu : len);
  if (policy.head_bytes > 0 && n > policy.head_bytes) n = policy.head_bytes;
  if (CheckFileHead(ext, data, n) == 0) return false;
  // Second try one byte further on, for data whose first byte is not part of the file: the head is
  // refused only if both readings fail. The cap was applied first, so this reading stays inside
  // the same n bytes.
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

}  // namespace

// The date rule runs before the extension rule, so a name breaking both is reported as
// PKT_FILENAME_DATE. A name that passes leaves the state untouched. rules.param must not be null,
// as it is read once the name passes.
TransferJudgement JudgeTransferName(TransferState* state, const TransferPolicy& policy,
                                    const FileRulesView& rules, const char* ext,
                                    const char* date_name, const unsigned char* src,
                                    const unsigned char* dst, int direction) {
  if (policy.name_date &&
      CheckFileNameDays(rules, ext, date_name, src, dst, direction, policy.kind) != 0)
    return RefuseName(state, policy, PKT_FILENAME_DATE, FILE_NAMING_RULE);
  if (CheckFileExtName(rules, ext, src, dst, direction, policy.kind) != 0)
    return RefuseName(state, policy, PKT_FILE_TYPE, FILE_TYPE_BLOCKED);
  TransferJudgement j;
  const OtherMonitorParam& param = *rules.param;
  j.track = policy.track_always || param.ftpcheckfilehead || param.ftpcheckfilesize;
  // An untracked file gets its pass entry here, because no chunk judgement is expected to write it
  // later.
  if (!j.track) j.log = FileLogEntry::Passed;
  return j;
}

TransferJudgement JudgeTransferNoRoom() {
  return Refused(kReasonKept, FILE_CONCURRENCY_LIMIT, true);
}

// The order matters: an earlier refusal wins, then the head is checked, then the text, and only a
// chunk surviving all of these can log the pass.
TransferJudgement JudgeTransferChunk(TransferState& state, const TransferPolicy& policy,
                                     const OtherMonitorParam& param, const char* ext,
                                     const unsigned char* data, uint32_t len, bool head_chunk) {
  // The refusal was already reported when it was made, so repeats block without another log entry.
  if (state.refused) return Refused(policy.refused_reason, FILE_PASSED, false);
  bool head_on = param.ftpcheckfilehead != 0;
  if (policy.head_only && (!head_chunk || !head_on)) return TransferJudgement{};
  if (head_chunk && policy.examine_head) {
    // With head_waits_for_check the head counts as examined only if the check is on; other
    // policies mark it even when the check is off.
    if (head_on || !policy.head_waits_for_check) state.head_examined = 1;
    if (head_on && HeadRefused(policy, ext, data, len)) {
      state.refused = 1;
      return Refused(PKT_FILE_HEAD, FILE_HEAD_BLOCKED, true);
    }
  }
  if (TextScanned(policy, param) && ext != nullptr && ext[0] != '\0' && data != nullptr &&
      len > 0) {
    int n = static_cast<int>(len > 0x7fffffffu ? 0x7fffffffu : len);
    // The same state.text goes into every call for the file, so the scan can carry its progress
    // from one chunk to the next.
    if (CheckFileData(data, n, ext, &state.text) != 0) {
      state.text.illegal = 1;
      state.refused = 1;
      return Refused(PKT_ILLEGAL_TEXT, FILE_ILLEGAL_TEXT, true);
    }
  }
  TransferJudgement j;
  // The first passing chunk sets logged and returns Pass; later ones keep the default verdict
  // unless pass_every_chunk is set.
  if (policy.log_pass && !state.logged) {
    state.logged = 1;
    j.log = FileLogEntry::Passed;
    j.verdict = Verdict::Pass;
  } else if (policy.pass_every_chunk) {
    j.verdict = Verdict::Pass;
  }
  // Tracking goes on only while content could still matter: the extension needs checking and both
  // the head and illegal-text switches are on. With the head switch on but the text switch 0, a
  // passed chunk ends it.
  j.finished = !policy.keep_record &&
               !(IfNeedCheckContent(ext) && head_on && param.ftpcheckfileillegalchar != 0);
  return j;
}

// Tells the caller whether a head could lead to a refusal, using the same two conditions as
// JudgeTransferChunk.
bool TransferHeadWanted(const TransferPolicy& policy, const OtherMonitorParam& param) {
  return policy.examine_head && param.ftpcheckfilehead != 0;
}
