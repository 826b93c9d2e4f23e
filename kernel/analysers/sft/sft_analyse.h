// SFT wire format: message headers, connection bodies and transfer bodies.
// Decoding only; the decisions are in sft_check.
#pragma once

#include <cstdint>

inline constexpr uint32_t kSftHeaderSize = 24;
inline constexpr int kSftMaxEndpoints = 10;
inline constexpr int kSftAddrText = 16;
inline constexpr int kSftEndpointSize = 18;
inline constexpr int kSftNameMax = 255;
inline constexpr int kSftExtMax = 10;

struct SFTHead {
  unsigned char mid[4];
  uint32_t body_len;
  uint16_t cmd;
  uint16_t sub_cmd;
};

struct SFTEndpoint {
  char addr[kSftAddrText + 1];  // dotted text; one byte beyond the wire field keeps it terminated
  uint16_t port;
};

// Endpoint list of a connection request or acknowledgement.
struct SFTConnPacket {
  uint32_t claimed;   // the count field as sent
  int count;          // endpoints kept, at most kSftMaxEndpoints
  SFTEndpoint endpoints[kSftMaxEndpoints];
};

// The fields of an upload, download, finished or data message that the
// analyser reads.
struct SFTUpDownPacket {
  unsigned char fid[4];
  char name[kSftNameMax + 1];
  int name_len;               // bytes kept, at most kSftNameMax
  const char* full_name;      // the whole name as received (within the body)
  uint32_t full_name_len;
  uint64_t offset;
  uint32_t chunk_len;
  unsigned char ext_flag;
  const unsigned char* data;  // chunk bytes present in this packet
  uint32_t data_len;
};

// What a header's command asks of its body, as far as the analyser reads it.
enum class SftBody : uint8_t {
  kIgnored,     // a command the analyser does not read
  kConnection,  // a connection request or acknowledgement: an endpoint list
  kDisconnect,  // a disconnection: the header says it all
  kTransfer,    // an upload or download request or its end: the transfer fields
  kData,        // a data chunk: the transfer fields, then the chunk's data
};
SftBody SFT_BodyKind(const SFTHead& head);

// How much of a transfer body's fields (everything before the chunk data) the
// first `have` bytes of a body of `body_len` bytes hold. Each field is
// checked in order against the body, then against `max`, then against what
// is there, so the answer for a given body never depends on where it is cut.
struct SftFieldsScan {
  enum Status : uint8_t {
    kComplete,   // `length` is the fields' length
    kNeedMore,   // the next field ends at `length`, beyond `have`
    kMalformed,  // a field does not fit in the body
    kTooLong,    // the fields go beyond `max`
  } status;
  uint32_t length;
};
SftFieldsScan SFT_ScanUpDownFields(const unsigned char* body, uint32_t have, uint32_t body_len,
                                   uint32_t max);

// 0 when at least 24 bytes remain and the magic is "SFT"; -1 otherwise.
int SFT_AnalyseHead(const unsigned char* msg, uint32_t len, SFTHead* head);
// Reads as many fields as fit (the first that does not fit ends the parse);
// keeps the first kSftMaxEndpoints endpoints. 0; -1 on null pointers.
int SFT_AnalyseConnPacket(const unsigned char* body, uint32_t len, SFTConnPacket* out);
// 0 when every field up to the chunk data fits; -1 otherwise.
int SFT_AnalyseUpDownPacket(const unsigned char* body, uint32_t len, SFTUpDownPacket* out);
// Lower-case text after the last '.', at most 10 characters (ext: 11 bytes);
// empty without a '.' or after a final '.'. 0; -1 on null pointers.
int SFT_Parse_FileExtName(const char* name, int name_len, char* ext, int* ext_len);
