// SMB1 decoding: the header, the parameter blocks of the handled commands
// and the file name of a create. Decides nothing.
#pragma once

#include <cstdint>

#include "smb_common.h"

inline constexpr uint8_t kSMB1CmdClose = 0x04;
inline constexpr uint8_t kSMB1CmdReadAndX = 0x2E;
inline constexpr uint8_t kSMB1CmdWriteAndX = 0x2F;
inline constexpr uint8_t kSMB1CmdNtCreateAndX = 0xA2;

inline constexpr uint32_t kSMB1HeaderSize = 32;

struct SMB1Header {
  uint8_t command;
  uint32_t status;
  uint8_t flags;
  uint16_t flags2;
  uint16_t tid;
  uint16_t pid;   // PID low
  uint16_t uid;
  uint16_t mid;
  bool response;    // flags 0x80
  int string_kind;  // kSMBStringUnicode when flags2 0x8000
};

// 0 and the header when the message holds one, else -1.
int ParseSMB1Header(const SMBReader& msg, SMB1Header* head);

struct SMB1CreateRequest {
  uint32_t desired_access;
  uint32_t create_disposition;
  uint32_t create_options;
  uint16_t byte_count;
  const unsigned char* name;  // inside the message
  uint32_t name_bytes;        // clamped to the message
};
struct SMB1CreateResponse {
  uint16_t fid;
  uint8_t directory;
};
struct SMB1ReadRequest {
  uint16_t fid;
  uint32_t offset;
};
struct SMB1WriteRequest {
  uint16_t fid;
  uint32_t offset;
  const unsigned char* data;  // inside the message
  uint32_t data_len;
};
struct SMB1Data {
  const unsigned char* data;
  uint32_t data_len;
};

// Each: 0 when the parameter block (`params`, from message offset 32) holds
// the whole fixed part, else -1.
int ParseSMB1CreateRequest(const SMBReader& params, int string_kind, SMB1CreateRequest* req);
int ParseSMB1CreateResponse(const SMBReader& params, SMB1CreateResponse* rsp);
int ParseSMB1ReadRequest(const SMBReader& params, SMB1ReadRequest* req);
int ParseSMB1CloseRequest(const SMBReader& params, uint16_t* fid);
// These two take the whole message: their data lie at the DataOffset it
// states (from the header start), DataLength bytes with its high part.
// `params_at`: where the command's parameter block begins in `msg` (a
// command chained by AndX has its own).
int ParseSMB1ReadResponse(const SMBReader& msg, SMB1Data* rsp,
                          uint32_t params_at = kSMB1HeaderSize);
int ParseSMB1WriteRequest(const SMBReader& msg, SMB1WriteRequest* req,
                          uint32_t params_at = kSMB1HeaderSize);
// The next command of an AndX chain after the one whose parameter block is
// at `params_at`: true with its command and parameter block's place.
bool NextSMB1AndX(const SMBReader& msg, uint8_t command, uint32_t params_at, uint8_t* next,
                  uint32_t* next_at);

// Name and extension of a create request's name bytes.
void ParseSMB_FileNameAndExt(const unsigned char* bytes, int len, int string_kind,
                             SMBFileName* out);
