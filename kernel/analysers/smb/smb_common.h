// Pieces shared by the SMB1 and SMB2 analysers: a bounds-checked reader, the
// common part of a transfer record, the special names, the chunk checks and
// the file log entry.
#pragma once

#include <cstdint>
#include <optional>

#include "transfer_judge.h"
#include "zel_codes.h"

struct RuleStore;

inline constexpr int kSMBMaxFileData = 1000;   // records per transfer table
inline constexpr int64_t kSMBIdleSeconds = 600;
inline constexpr int kSMBMaxNameLen = 200;     // bytes; buffer of 201
inline constexpr int kSMBMaxExtLen = 10;       // characters; buffer of 12
inline constexpr int kSMBHeadBytes = 100;      // bytes given to the deep content check

// String kinds of a transfer (also the file log's name code type).
inline constexpr int kSMBString8Bit = 1;
inline constexpr int kSMBStringUnicode = 2;

// Little-endian fields of one message; every getter fails instead of reading
// past the end.
class SMBReader {
 public:
  SMBReader(const unsigned char* data, uint32_t len) : data_(data), len_(data ? len : 0) {}

  uint32_t size() const { return len_; }
  const unsigned char* data() const { return data_; }
  bool Has(uint64_t off, uint64_t n) const { return off <= len_ && n <= len_ - off; }

  std::optional<uint8_t> U8(uint32_t off) const;
  std::optional<uint16_t> U16(uint32_t off) const;
  std::optional<uint32_t> U32(uint32_t off) const;
  std::optional<uint64_t> U64(uint32_t off) const;
  // Whether n bytes at off exist; copies them.
  bool Bytes(uint32_t off, uint32_t n, unsigned char* out) const;
  // Bytes readable at off, at most n (0 when off lies outside).
  uint32_t Avail(uint64_t off, uint64_t n) const;
  // The part from off on (empty when off lies outside).
  SMBReader From(uint64_t off) const;

 private:
  const unsigned char* data_;
  uint32_t len_;
};

// The fields every transfer record carries after its protocol identifiers:
// the judge's state of the transfer and its name.
struct SMBTransfer : TransferState {
  uint8_t direction;               // 0 upload, 1 download
  char name[kSMBMaxNameLen + 1];   // as on the wire (UTF-16LE or 8-bit)
  int32_t name_len;                // bytes
  char ext[kSMBMaxExtLen + 2];     // 8-bit, lower case
  int32_t ext_len;                 // characters
  int32_t string_kind;             // kSMBStringUnicode or kSMBString8Bit
  uint32_t last_activity;          // engine clock seconds (low 32 bits)
};

// A file name and extension parsed from a create request.
struct SMBFileName {
  char name[kSMBMaxNameLen + 1];
  int32_t name_len;
  char ext[kSMBMaxExtLen + 2];
  int32_t ext_len;
};

// The client and server of a message: responses travel from the server.
struct SMBPeers {
  uint32_t client;
  uint32_t server;
};
SMBPeers SMBPeersOf(uint32_t saddr, uint32_t daddr, bool response);

inline constexpr int kSMBSpecialFileCnt = 5;
extern const char* const g_szSMBSpecialFile[kSMBSpecialFileCnt];

// 0 when the name (zero bytes dropped) is special and opened for download, else -1.
int IsSMBSpecialFile(const char* name, int name_len, int direction, int string_kind);

// UTF-16LE name: the part after the last backslash without terminating zero
// characters; an odd byte count gives an empty name and extension.
void ParseSMBUnicodeName(const unsigned char* bytes, int len, SMBFileName* out);
// Extension after the last '.' of an 8-bit text (at most 10 bytes, lower case).
void ParseSMBExt8Bit(const char* text, int len, SMBFileName* out);

// The name of a create, judged by its type: refused, to be followed in a
// record (`track`; JudgeTransferNoRoom when there is no room), or passed with
// its entry. Addresses are the packet's.
TransferJudgement JudgeSMBName(const RuleStore& rules, const char* ext, uint32_t saddr,
                               uint32_t daddr, int direction);
// Applies a judgement of the name: the packet reason and verdict, the entry.
void ApplySMBNameJudgement(const TransferJudgement& j, const SMBPeers& peers,
                           const SMBFileName& name, int string_kind, int direction, int* reason,
                           Verdict* verdict);

// One file transfer log entry (protocol SMB, client first).
int WriteSMBFileLog(const SMBPeers& peers, const char* name, int name_len, int string_kind,
                    int action, int direction, int reason);
// A transfer's decision entry carries its hash as it stands.
int WriteSMBFileLog(const SMBPeers& peers, SMBTransfer& t, int action, int reason);

// Where a message's data stand in its transfer when a message is judged in
// pieces (smb_stream.h): `data_skip` data bytes of it were judged before
// this piece; `more`, when set, learns whether the transfer still reads
// what follows (a text scan goes on), so its further data must be seen.
// `left`: bytes of the message after this piece; those pass unread unless
// `more` is set, and the file's hash can then not be whole.
struct SMBChunkPlace {
  uint64_t data_skip = 0;
  bool* more = nullptr;
  uint64_t left = 0;
};

// Data of a tracked transfer at file offset `offset` judged: sets verdict
// and reason, writes the entry; true when the record is finished and to be
// removed. `place.more` learns whether the transfer still reads its data.
bool JudgeSMBChunk(const RuleStore& rules, SMBTransfer* t, uint64_t offset,
                   const unsigned char* data, uint32_t len, const SMBPeers& peers, int* reason,
                   Verdict* verdict, const SMBChunkPlace& place);
// The file is closed: a head shorter than the check's size is judged on what
// was gathered, and the pass entry written if none was.
void JudgeSMBClose(const RuleStore& rules, SMBTransfer* t, const SMBPeers& peers, int* reason,
                   Verdict* verdict);

// Starts a record's common part; the caller has zeroed it.
void InitSMBTransfer(SMBTransfer* t, const SMBFileName& name, int string_kind, int direction,
                     int64_t now);
// 1 when the record was active 600 s or more away from now (either direction).
int IfSMBIdle(const SMBTransfer& t, int64_t now);
uint32_t SMBClockLow(int64_t now);
