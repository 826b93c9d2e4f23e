// SMB2 decoding: the header, the bodies of the handled commands and the file
// name of a CREATE. Decides nothing.
#pragma once

#include <cstdint>

#include "smb_common.h"

inline constexpr uint16_t kSMB2CmdCreate = 5;
inline constexpr uint16_t kSMB2CmdClose = 6;
inline constexpr uint16_t kSMB2CmdRead = 8;
inline constexpr uint16_t kSMB2CmdWrite = 9;

inline constexpr uint32_t kSMB2HeaderSize = 64;
inline constexpr int kSMB2FileIdSize = 16;

// Read in the sync form, also for async messages.
struct SMB2Header {
  uint32_t status;
  uint16_t command;
  uint32_t flags;
  uint32_t next_command;
  uint64_t message_id;
  uint32_t tree_id;
  uint64_t session_id;
  bool response;  // flags 0x1
  // flags 0x2: an asynchronous response, whose bytes 32..39 hold an async id
  // where the tree id stands; its tree is unknown.
  bool async;
};

// 0 and the header when the message holds one, else -1.
int ParseSMB2Header(const SMBReader& msg, SMB2Header* head);

struct SMB2CreateRequest {
  uint32_t desired_access;
  uint32_t create_options;
  uint16_t name_offset;  // from the header start
  uint16_t name_length;
  const unsigned char* name;  // the name bytes inside the message
  uint32_t name_bytes;
};
struct SMB2CreateResponse {
  uint32_t file_attributes;
  unsigned char file_id[kSMB2FileIdSize];
};
struct SMB2ReadRequest {
  uint64_t offset;
  unsigned char file_id[kSMB2FileIdSize];
};
struct SMB2WriteRequest {
  uint64_t offset;
  unsigned char file_id[kSMB2FileIdSize];
  const unsigned char* data;  // inside the message
  uint32_t data_len;
};
struct SMB2ReadResponse {
  const unsigned char* data;  // inside the message
  uint32_t data_len;
};

// Each takes the whole message (header first): 0 when it holds the whole
// fixed body, else -1. Names and data are clamped to the message.
int ParseSMB2CreateRequest(const SMBReader& msg, SMB2CreateRequest* req);
int ParseSMB2CreateResponse(const SMBReader& msg, SMB2CreateResponse* rsp);
int ParseSMB2ReadRequest(const SMBReader& msg, SMB2ReadRequest* req);
int ParseSMB2ReadResponse(const SMBReader& msg, SMB2ReadResponse* rsp);
int ParseSMB2WriteRequest(const SMBReader& msg, SMB2WriteRequest* req);
int ParseSMB2CloseRequest(const SMBReader& msg, unsigned char* file_id);

// 2 write data, 1 read data, 3 delete only, 0 none of them.
int ParseSMBFileOperType(uint32_t desired_access);

// Name (after the last backslash) and extension of a CREATE's name bytes; an
// odd length gives an empty name and extension.
void ParseSMB2_FileNameAndExt(const unsigned char* bytes, int len, SMBFileName* out);
