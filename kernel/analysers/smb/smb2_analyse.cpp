/*
 * Reads SMB2 fields at fixed offsets into plain structs. Each parser first asks Has for the whole
 * fixed part and returns -1 without it; the dereferences that follow rely on that one check. Fixed
 * body fields lie from kBody, while names and data lie at offsets the message states from its
 * header start, cut by Avail to the bytes present.
 */
#include "smb2_analyse.h"

namespace {

constexpr uint32_t kBody = kSMB2HeaderSize;

}  // namespace

int ParseSMB2Header(const SMBReader& msg, SMB2Header* head) {
  if (!msg.Has(0, kSMB2HeaderSize)) return -1;
  head->status = *msg.U32(8);
  head->command = *msg.U16(12);
  head->flags = *msg.U32(16);
  head->next_command = *msg.U32(20);
  head->message_id = *msg.U64(24);
  head->tree_id = *msg.U32(36);
  head->session_id = *msg.U64(40);
  head->response = (head->flags & 0x1) != 0;
  head->async = (head->flags & 0x2) != 0;
  return 0;
}

int ParseSMB2CreateRequest(const SMBReader& msg, SMB2CreateRequest* req) {
  if (!msg.Has(kBody, 56)) return -1;
  req->desired_access = *msg.U32(kBody + 24);
  req->create_options = *msg.U32(kBody + 40);
  req->name_offset = *msg.U16(kBody + 44);
  req->name_length = *msg.U16(kBody + 46);
  // In a 200-byte message a name of 100 bytes at offset 120 gives 80. name_length keeps the stated
  // 100, so callers can tell a cut name from an absent one.
  req->name_bytes = msg.Avail(req->name_offset, req->name_length);
  req->name = req->name_bytes ? msg.data() + req->name_offset : nullptr;
  return 0;
}

int ParseSMB2CreateResponse(const SMBReader& msg, SMB2CreateResponse* rsp) {
  if (!msg.Has(kBody, 88)) return -1;
  rsp->file_attributes = *msg.U32(kBody + 56);
  msg.Bytes(kBody + 64, kSMB2FileIdSize, rsp->file_id);
  return 0;
}

int ParseSMB2ReadRequest(const SMBReader& msg, SMB2ReadRequest* req) {
  if (!msg.Has(kBody, 48)) return -1;
  req->offset = *msg.U64(kBody + 8);
  msg.Bytes(kBody + 16, kSMB2FileIdSize, req->file_id);
  return 0;
}

int ParseSMB2ReadResponse(const SMBReader& msg, SMB2ReadResponse* rsp) {
  if (!msg.Has(kBody, 16)) return -1;
  uint8_t off = *msg.U8(kBody + 2);
  rsp->data_len = msg.Avail(off, *msg.U32(kBody + 4));
  rsp->data = rsp->data_len ? msg.data() + off : nullptr;
  return 0;
}

int ParseSMB2WriteRequest(const SMBReader& msg, SMB2WriteRequest* req) {
  if (!msg.Has(kBody, 48)) return -1;
  uint16_t off = *msg.U16(kBody + 2);
  uint32_t len = *msg.U32(kBody + 4);
  req->offset = *msg.U64(kBody + 8);
  msg.Bytes(kBody + 16, kSMB2FileIdSize, req->file_id);
  req->data_len = msg.Avail(off, len);
  req->data = req->data_len ? msg.data() + off : nullptr;
  return 0;
}

int ParseSMB2CloseRequest(const SMBReader& msg, unsigned char* file_id) {
  if (!msg.Has(kBody, 24)) return -1;
  msg.Bytes(kBody + 8, kSMB2FileIdSize, file_id);
  return 0;
}

// The order decides when several rights are asked for: write wins over read, and delete counts
// only without both. 0x3 gives 2, 0x10001 gives 1, 0x10000 gives 3.
int ParseSMBFileOperType(uint32_t desired_access) {
  if (desired_access & 0x2) return 2;
  if (desired_access & 0x1) return 1;
  if (desired_access & 0x10000) return 3;
  return 0;
}

void ParseSMB2_FileNameAndExt(const unsigned char* bytes, int len, SMBFileName* out) {
  ParseSMBUnicodeName(bytes, len, out);
}
