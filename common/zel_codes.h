// Codes shared by the engine, the daemons and the client.
#pragma once

#include <cstdint>

// Transfer direction; DIR_BOTH appears in rules only.
enum Direction : int32_t { DIR_UPLOAD = 0, DIR_DOWNLOAD = 1, DIR_BOTH = 2 };

// File rule kinds (column rulestype).
enum RulesType : int32_t {
  RULES_FTP_FILE = 0,
  RULES_FTP_CMD = 1,
  RULES_SMB_FILE = 2,
  RULES_SFT_FILE = 3,
};

// Protocol of a file transfer log entry.
enum FileProtocol : int32_t { FILE_PROTO_FTP = 0, FILE_PROTO_SMB = 1, FILE_PROTO_SFT = 2 };

// Outcome of a file check: engine file log, verification reply, client verdicts.
enum FileReason : int32_t {
  FILE_PASSED = 0,
  FILE_TYPE_BLOCKED = 1,
  FILE_HEAD_BLOCKED = 2,
  FILE_ILLEGAL_TEXT = 3,
  FILE_CMD_ERROR = 4,
  FILE_SIZE_BLOCKED = 5,
  FILE_KEYWORD_BLOCKED = 6,
  FILE_NAMING_RULE = 7,
  FILE_CONCURRENCY_LIMIT = 8,
  FILE_HASH_DENIED = 9,  // the file's SHA-256 is on the deny list
  // Whole-file scanning by clamd.
  FILE_VIRUS_FOUND = 10,          // the scanner named a signature
  FILE_SCANNER_UNAVAILABLE = 11,  // the scanner unreachable or too slow
  FILE_SCAN_TOO_LARGE = 12,       // beyond the scanner's size limit
};

// Reason of a packet decision (column stopreason).
enum PacketReason : int32_t {
  PKT_PASSED = 0,
  PKT_SEGMENT_BAN = 1,
  PKT_IPMAC_BIND = 2,
  PKT_FIREWALL = 5,
  PKT_FTP_CMD = 6,
  PKT_FILE_TYPE = 7,
  PKT_FILE_HEAD = 8,
  PKT_ILLEGAL_TEXT = 10,
  PKT_FILENAME_DATE = 11,
  PKT_TABLE_FULL = 12,
  PKT_ALREADY_REFUSED = 13,
  PKT_NOT_CONFIGURED = 14,  // a file transfer before the engine's first full configuration
  // What cannot be judged (20 and on): refused, or with action 0 where the
  // administrator allows it (passed, and logged with its reason).
  PKT_SEALED_SMB = 20,        // an SMB message sealed by session encryption
  PKT_FTP_TLS = 21,           // TLS asked for or spoken on an FTP connection
  PKT_RESUMED_TRANSFER = 22,  // a transfer starting at an offset: its head is not seen
  PKT_IPV6_FORWARD = 23,      // forwarded IPv6
  PKT_CONTENT_NAMED = 24,     // FTP/SMB/SFT found by content on another port, passed unjudged
  // The byte stream of a followed connection (always refused).
  PKT_STREAM_GAP = 25,        // a segment beyond the next expected byte: dropped until the gap is sent
  PKT_STREAM_CHANGED = 26,    // a retransmission whose bytes differ from those already judged
  PKT_FRAGMENT = 27,          // an IP fragment of a TCP segment: never judged in pieces
  PKT_STREAM_LIMIT = 28,      // a connection's framing needs more memory than its limits allow
  PKT_HEAD_UNSEEN = 29,       // file data beyond the head before the head itself was judged
  PKT_HASH_DENIED = 30,       // the file so far hashes to an entry of the deny list
  // Whole-file scanning by clamd: the packet that would complete the file.
  PKT_VIRUS_FOUND = 31,
  PKT_SCANNER_UNAVAILABLE = 32,  // refused, or with action 0 where the administrator allows it
  PKT_SCAN_TOO_LARGE = 33,       // likewise
};

// The decision on a packet or one step of its checks: let it through, drop
// it, or leave it to what comes next.
enum class Verdict : int32_t { Pass, Block, NoDecision };

// Per-transfer state of the text content scan; zeroed when a transfer starts
// and fed every data chunk in order (CheckFileData / CheckTXTData).
struct TextCheckState {
  int32_t classified;     // 0 until the first chunk was classified
  int32_t illegal;        // 1 once an illegal character was seen
  int32_t held_byte;      // first byte of a double-byte character that ended the last chunk
  int32_t byte_held;      // 1 while held_byte is in use
  int32_t illegal_count;  // bytes in illegal double-byte characters so far
};
static_assert(sizeof(TextCheckState) == 20);
