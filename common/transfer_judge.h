// The file decision of one transfer, shared by the engine's analysers (FTP,
// SFT, SMB) and the daemon's verification: the type (and for FTP the date in
// the name) when the name is known, then the head, the text and one pass entry
// as the data arrive. Stateless apart from the caller's TransferState; no
// allocation, no locks; the rules come in as a view, so any table serves.
//
// Data come either as chunks (JudgeTransferChunk: the caller says which one
// holds the head) or at their file offsets (JudgeTransferData): then the head
// is gathered from its first bytes in whatever writes they come, and judged
// once complete, or when the caller says the file ended (JudgeTransferEnd).
//
// The judge writes no log itself: a judgement names the one entry to write
// (action and file reason) and the caller writes it with its own writer
// (the engine's file log, the daemon's table), because the entry's names,
// addresses and code type are the protocol's.
#pragma once

#include <cstdint>

#include "file_hash.h"
#include "fileformat_check.h"
#include "hash_list.h"
#include "rules_check_uk.h"
#include "zel_codes.h"

// What one transfer has been through so far. Zero it when the transfer starts.
struct TransferState {
  uint8_t refused;        // every later packet of the transfer is refused
  uint8_t head_examined;  // the head has been judged (or counts as judged)
  TextCheckState text;    // the text scan across chunks
  uint8_t logged;         // the transfer's entry (pass, or FTP's refusal at the name) is written
  // The file's first head_len bytes as JudgeTransferData gathered them.
  uint8_t head_len;
  unsigned char head[kFileHeadBytes];
  uint64_t text_end;  // file offset after the data last scanned as text
  FileHash hash;      // of the data JudgeTransferData saw, in file order
};

// How a protocol's transfers are judged. The presets below are the protocols'
// own; the fields say where they differ.
struct TransferPolicy {
  RulesType kind;  // the file rules that apply
  // The date in the file's name is a rule too (FTP).
  bool name_date;
  // A refusal at the name is logged only for a transfer that has a state, and
  // only if the transfer logged nothing yet (FTP: one entry per announced data
  // connection); otherwise every refusal at the name is logged.
  bool refusal_logged_once;
  // The transfer is followed after its name whatever the settings (FTP's data
  // connection, the verification's head); otherwise only while the head or
  // size check is on, and an untracked transfer logs its pass at the name.
  bool track_always;
  // Packet reason for later packets of a refused transfer; kReasonKept leaves
  // the packet's reason as it is (FTP).
  int32_t refused_reason;
  // Bytes of the head given to the check; 0 gives it all the caller has.
  int32_t head_bytes;
  // Read data may begin with a pad byte: a head that does not fit is tried
  // again one byte on (SMB1 read responses; applied to all SMB).
  bool head_pad_byte;
  // A head chunk that finds the head check off leaves the head to a later
  // chunk (FTP); otherwise the head counts as examined either way.
  bool head_waits_for_check;
  // Only the head chunk is judged, and only while the head check is on (SFT).
  bool head_only;
  // When the text of a chunk is scanned.
  enum TextScan : uint8_t {
    kTextNever,         // SFT, the verification
    kTextIllegalChar,   // while the illegal-character check is on (FTP)
    kTextHeadAndIllegal // while the head and illegal-character checks are on (SMB)
  } text;
  // Every judged chunk passes (FTP, the verification); otherwise a chunk
  // passes only with the pass entry and gives no decision after it.
  bool pass_every_chunk;
  // The pass entry is written once the checks pass (not by the daemon's SMB
  // and FTP verifications).
  bool log_pass;
  // The head is examined at all (not by the daemon's FTP verification).
  bool examine_head;
  // The record lives until the transfer ends (FTP's data connection), instead
  // of being finished once a chunk passed and no text is left to scan.
  bool keep_record;
};

inline constexpr int32_t kReasonKept = -1;

extern const TransferPolicy kFtpTransfer;
extern const TransferPolicy kSftTransfer;
extern const TransferPolicy kSmbTransfer;
// The daemon's verification of one file a client is about to copy.
extern const TransferPolicy kFtpVerify;
extern const TransferPolicy kSftVerify;
extern const TransferPolicy kSmbVerify;

// The entry a judgement asks the caller to write.
enum class FileLogEntry : uint8_t { None, Passed, Refused };

struct TransferJudgement {
  Verdict verdict = Verdict::NoDecision;
  int32_t packet_reason = kReasonKept;  // PacketReason, or kReasonKept
  FileLogEntry log = FileLogEntry::None;
  int32_t file_reason = FILE_PASSED;    // FileReason of the entry
  bool track = false;     // JudgeTransferName: follow the transfer in a record
  bool finished = false;  // chunk, data, end: the record has nothing left to judge
  // JudgeTransferEnd: write the file's end entry (its hash and size) after
  // any entry above; the transfer passed.
  bool end_entry = false;
  // The entry's action field: 0 passed, 1 refused.
  int32_t log_action() const { return log == FileLogEntry::Refused ? 1 : 0; }
};

// `hashes` below: the hash lists the data are judged against; by default
// those in force in the process (CurrentHashLists). While the deny list is
// not empty every transfer is followed to its end and its data are read.

// The name is known. `state` may be null (no record yet); `date_name` is the
// name whose leading date the FTP rule reads. Addresses: 4 bytes, network
// order. Block: refused (state->refused set); otherwise no decision, with
// `track` or the pass entry.
TransferJudgement JudgeTransferName(TransferState* state, const TransferPolicy& policy,
                                    const FileRulesView& rules, const char* ext,
                                    const char* date_name, const unsigned char* src,
                                    const unsigned char* dst, int direction,
                                    const HashLists& hashes = CurrentHashLists());

// A tracked transfer could not get its record (table full or memory short):
// refused with the concurrency entry; the packet reason is the caller's.
TransferJudgement JudgeTransferNoRoom();

// A chunk of data arrived. `head_chunk`: it holds the file's first bytes.
TransferJudgement JudgeTransferChunk(TransferState& state, const TransferPolicy& policy,
                                     const OtherMonitorParam& param, const char* ext,
                                     const unsigned char* data, uint32_t len, bool head_chunk);

// Data at file offset `offset` arrived (a write, a read's answer, the next
// bytes of a stream). The head (the first head_bytes, or kFileHeadBytes, of
// the file) is gathered across calls and judged by the call that completes
// it; until then a call gives no decision and no entry, and is not finished.
// While the head check is on and the head is not complete, data past the
// gathered bytes would leave a hole in it: refused (PKT_HEAD_UNSEEN,
// FILE_HEAD_BLOCKED), as is data that gives gathered head bytes other values,
// whenever it comes. A record whose head is examined is finished only by
// JudgeTransferEnd, since the head may be written again at any time.
// Every call's data (up to a refusal) go into state.hash. While the deny list
// is not empty, a call after which the file so far (hashed without a hole)
// hashes to a listed digest is refused (PKT_HASH_DENIED, FILE_HASH_DENIED):
// the call that carries a denied file's last bytes never passes them.
TransferJudgement JudgeTransferData(TransferState& state, const TransferPolicy& policy,
                                    const OtherMonitorParam& param, const char* ext,
                                    uint64_t offset, const unsigned char* data, uint32_t len,
                                    const HashLists& hashes = CurrentHashLists());

// The sender has no more of the file for now (it sent the same bytes again,
// or a message of the file ended): a head shorter than the check's size is
// judged on the bytes gathered. Not finished: the file may go on.
TransferJudgement JudgeTransferShortHead(TransferState& state, const TransferPolicy& policy,
                                         const OtherMonitorParam& param, const char* ext);

// The file ended (closed, end of the data connection): a head shorter than
// the check's size is judged on the bytes gathered. Always finished; a
// transfer that logged its pass asks for its end entry.
TransferJudgement JudgeTransferEnd(TransferState& state, const TransferPolicy& policy,
                                   const OtherMonitorParam& param, const char* ext);

// Whether the transfer's further data may still change its decision: its
// head is not yet judged (or gathered), its text is scanned, or the deny
// list is not empty. Data that
// cannot may be let through unread.
bool TransferReadsData(const TransferState& state, const TransferPolicy& policy,
                       const OtherMonitorParam& param, const char* ext,
                       const HashLists& hashes = CurrentHashLists());

// Whether the head is examined under these settings (the daemon reads an SMB
// download's head from the share only then).
bool TransferHeadWanted(const TransferPolicy& policy, const OtherMonitorParam& param);
