#include "smb1_analyse.h"

#include <cstring>

int ParseSMB1Header(const SMBReader& msg, SMB1Header* head) {
  if (!msg.Has(0, kSMB1HeaderSize)) return -1;
  head->command = *msg.U8(4);
  head->status = *msg.U32(5);
  head->flags = *msg.U8(9);
  head->flags2 = *msg.U16(10);
  head->tid = *msg.U16(24);
  head->pid = *msg.U16(26);
  head->uid = *msg.U16(28);
  head->mid = *msg.U16(30);
  head->response = (head->flags & 0x80) != 0;
  head->string_kind = (head->flags2 & 0x8000) ? kSMBStringUnicode : kSMBString8Bit;
  return 0;
}

int ParseSMB1CreateRequest(const SMBReader& params, int string_kind, SMB1CreateRequest* req) {
  if (!params.Has(0, 51)) return -1;
  req->desired_access = *params.U32(16);
  req->create_disposition = *params.U32(36);
  req->create_options = *params.U32(40);
  req->byte_count = *params.U16(49);
  // Unicode names are aligned by one pad byte; 8-bit names follow the byte count.
  uint32_t off = 51;
  uint32_t n = req->byte_count;
  if (string_kind == kSMBStringUnicode) {
    off = 52;
    n = n ? n - 1 : 0;
  }
  req->name_bytes = params.Avail(off, n);
  req->name = req->name_bytes ? params.data() + off : nullptr;
  return 0;
}

int ParseSMB1CreateResponse(const SMBReader& params, SMB1CreateResponse* rsp) {
  if (!params.Has(0, 71)) return -1;
  rsp->fid = *params.U16(6);
  rsp->directory = *params.U8(68);
  return 0;
}

int ParseSMB1ReadRequest(const SMBReader& params, SMB1ReadRequest* req) {
  if (!params.Has(0, 27)) return -1;
  req->fid = *params.U16(5);
  req->offset = *params.U32(7);
  return 0;
}

namespace {

// The data a Read AndX response or Write AndX request carries: DataLength
// (with its high part) bytes at DataOffset from the header start, as far as
// they lie in the message. An offset outside it leaves no data.
void TakeSMB1Data(const SMBReader& msg, uint32_t params_at, uint32_t offset_at,
                  uint32_t length_at, uint32_t high_at, SMB1Data* out) {
  const SMBReader params = msg.From(params_at);
  uint32_t len = *params.U16(length_at) | (static_cast<uint32_t>(*params.U16(high_at)) << 16);
  uint16_t off = *params.U16(offset_at);
  out->data_len = msg.Avail(off, len);
  out->data = out->data_len ? msg.data() + off : nullptr;
}

}  // namespace

int ParseSMB1ReadResponse(const SMBReader& msg, SMB1Data* rsp, uint32_t params_at) {
  if (!msg.From(params_at).Has(0, 27)) return -1;
  TakeSMB1Data(msg, params_at, 13, 11, 15, rsp);
  return 0;
}

int ParseSMB1WriteRequest(const SMBReader& msg, SMB1WriteRequest* req, uint32_t params_at) {
  const SMBReader params = msg.From(params_at);
  if (!params.Has(0, 31)) return -1;
  req->fid = *params.U16(5);
  req->offset = *params.U32(7);
  SMB1Data d{};
  TakeSMB1Data(msg, params_at, 23, 21, 19, &d);
  req->data = d.data;
  req->data_len = d.data_len;
  return 0;
}

int ParseSMB1CloseRequest(const SMBReader& params, uint16_t* fid) {
  if (!params.Has(0, 3)) return -1;
  *fid = *params.U16(1);
  return 0;
}

void ParseSMB_FileNameAndExt(const unsigned char* bytes, int len, int string_kind,
                             SMBFileName* out) {
  if (string_kind == kSMBStringUnicode) {
    ParseSMBUnicodeName(bytes, len, out);
    return;
  }
  std::memset(out, 0, sizeof *out);
  if (!bytes || len <= 0) return;
  while (len > 0 && bytes[len - 1] == 0) --len;
  out->name_len = len < kSMBMaxNameLen ? len : kSMBMaxNameLen;
  std::memcpy(out->name, bytes, out->name_len);
  // The extension comes from the whole name, not from the part kept.
  ParseSMBExt8Bit(reinterpret_cast<const char*>(bytes), len, out);
}

namespace {

bool IsAndX(uint8_t command) {
  switch (command) {
    case 0x24: case 0x2D: case 0x2E: case 0x2F: case 0x73: case 0x74: case 0x75: case 0xA2:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool NextSMB1AndX(const SMBReader& msg, uint8_t command, uint32_t params_at, uint8_t* next,
                  uint32_t* next_at) {
  if (!IsAndX(command)) return false;
  const SMBReader params = msg.From(params_at);
  if (!params.Has(0, 5) || *params.U8(0) < 2) return false;
  *next = *params.U8(1);
  *next_at = *params.U16(3);
  // A chain only runs forward, and ends at 0xFF.
  return *next != 0xFF && *next_at > params_at && *next_at < msg.size();
}
