#include "smb2_check.h"

#include <cstring>

#include "kernel_to_usr.h"
#include "system_k.h"
#include "track_table.h"
#include "system_uk.h"

SMB2FileData g_SMB2FileData[kSMBMaxFileData];
int g_nSMB2FileDataCnt = 0;
std::mutex g_SMB2FileDataLock;

namespace {

constexpr uint32_t kCreateOptionsMask = 0x400041;
constexpr uint32_t kCreateOptionsFile = 0x40;
constexpr uint32_t kAttributeDirectoryOnly = 0x10;

SMBPeers Peers(const SMB2Context& c) { return SMBPeersOf(c.saddr, c.daddr, c.head.response); }

// A server that takes long answers asynchronously (after an interim
// STATUS_PENDING); such a response names no tree, only its message id.
bool SameTree(const SMB2FileData& r, const SMB2Header& head) {
  return head.async || r.tree_id == head.tree_id;
}

void Touch(SMB2FileData& r) { r.t.last_activity = SMBClockLow(GetCurrentSecTime()); }

void Refuse(const SMB2Context& c, int reason) {
  *c.reason = reason;
  *c.verdict = kSMBBlock;
}

// Every later message of a transfer already refused is refused too.
bool TouchAndRefuseIfBlocked(SMB2FileData& r, const SMB2Context& c) {
  Touch(r);
  if (!r.t.refused) return false;
  Refuse(c, PKT_ALREADY_REFUSED);
  return true;
}

using Handler = int (*)(const SMBReader&, const SMB2Context&);
struct Dispatch {
  uint16_t command;
  Handler request;
  Handler response;
};
constexpr Dispatch kDispatch[] = {
    {kSMB2CmdCreate, ProcessSMB2CreateAndX_Request, ProcessSMB2CreateAndX_Response},
    {kSMB2CmdRead, ProcessSMB2ReadAndX_Request, ProcessSMB2ReadAndX_Response},
    {kSMB2CmdWrite, ProcessSMB2WriteAndX_Request, nullptr},
    {kSMB2CmdClose, ProcessSMB2Cmd_FIDClose, nullptr},
};

// One header and its command.
int DispatchSMB2(const RuleStore& rules, const SMBReader& msg, const SMB2Header& head,
                 int position, uint32_t saddr, uint32_t daddr, int* reason, int* verdict) {
  for (const Dispatch& d : kDispatch) {
    if (d.command != head.command) continue;
    Handler h = head.response ? d.response : d.request;
    if (!h) return -1;
    SMB2Context c{rules, head, position, saddr, daddr, reason, verdict};
    return h(msg, c);
  }
  return -1;
}

}  // namespace

int CheckSMB2(const unsigned char* msg, uint32_t len, uint32_t saddr, uint32_t daddr,
              int* reason) {
  int verdict = kSMBNoDecision;
  *reason = PKT_PASSED;
  RuleStoreReader rules;
  std::lock_guard<std::mutex> lock(g_SMB2FileDataLock);
  ProcessOneSMB2HeadPacket(*rules, SMBReader(msg, len), saddr, daddr, reason, &verdict);
  return verdict;
}

int ProcessOneSMB2HeadPacket(const RuleStore& rules, const SMBReader& msg, uint32_t saddr,
                             uint32_t daddr, int* reason, int* verdict) {
  SMB2Header head{};
  if (ParseSMB2Header(msg, &head) != 0) return -1;
  // The first message ends where the compounded one begins.
  uint32_t next = head.next_command;
  bool compound = next >= kSMB2HeaderSize && next < msg.size();
  SMBReader first(msg.data(), compound ? next : msg.size());
  DispatchSMB2(rules, first, head, 0, saddr, daddr, reason, verdict);
  if (*verdict == kSMBBlock || !compound) return 0;
  SMBReader second = msg.From(next);
  SMB2Header head2{};
  if (ParseSMB2Header(second, &head2) != 0) return 0;
  DispatchSMB2(rules, second, head2, 1, saddr, daddr, reason, verdict);
  return 0;
}

int ProcessSMB2CreateAndX_Request(const SMBReader& msg, const SMB2Context& c) {
  SMB2CreateRequest req{};
  if (ParseSMB2CreateRequest(msg, &req) != 0) return -1;
  if ((req.create_options & kCreateOptionsMask) != kCreateOptionsFile) return -1;
  int direction;
  switch (ParseSMBFileOperType(req.desired_access)) {
    case 2: direction = DIR_UPLOAD; break;
    case 1: direction = DIR_DOWNLOAD; break;
    default: return -1;
  }
  // A name lying beyond the segment is judged as an empty one, so that such
  // an open is not left unchecked.
  if (req.name_length == 0) return -1;
  SMBFileName name{};
  ParseSMB2_FileNameAndExt(req.name, (req.name_length & 1) ? 1 : static_cast<int>(req.name_bytes),
                           &name);
  if (IsSMBSpecialFile(name.name, name.name_len, direction, kSMBStringUnicode) == 0) return -1;

  TransferJudgement j = JudgeSMBName(c.rules, name.ext, c.saddr, c.daddr, direction);
  if (j.track && AddOneSMB2FileData(c.head, name, c.reason) != 0) j = JudgeTransferNoRoom();
  ApplySMBNameJudgement(j, Peers(c), name, kSMBStringUnicode, direction, c.reason, c.verdict);
  return 0;
}

int ProcessSMB2CreateAndX_Response(const SMBReader& msg, const SMB2Context& c) {
  int i = -1;
  for (int j = 0; j < g_nSMB2FileDataCnt; ++j) {
    const SMB2FileData& r = g_SMB2FileData[j];
    if (r.create_message_id == c.head.message_id && SameTree(r, c.head) &&
        r.session_id == c.head.session_id) {
      i = j;
      break;
    }
  }
  if (i < 0) return -1;
  if (c.head.status != 0) {
    RemoveOneSMB2Data(i);
    return 0;
  }
  SMB2CreateResponse rsp{};
  if (ParseSMB2CreateResponse(msg, &rsp) != 0) return -1;
  if (rsp.file_attributes == kAttributeDirectoryOnly) {
    RemoveOneSMB2Data(i);
    return 0;
  }
  SMB2FileData& r = g_SMB2FileData[i];
  std::memcpy(r.file_id, rsp.file_id, kSMB2FileIdSize);
  Touch(r);
  // A file id reused by the server makes an older record of the same session
  // holding it stale.
  for (int j = 0; j < g_nSMB2FileDataCnt; ++j) {
    const SMB2FileData& o = g_SMB2FileData[j];
    if (j != i && o.tree_id == r.tree_id && o.session_id == r.session_id &&
        CompareByte(o.file_id, rsp.file_id, kSMB2FileIdSize) == 0 &&
        o.create_message_id != r.create_message_id) {
      RemoveOneSMB2Data(j);
      break;
    }
  }
  return 0;
}

int ProcessSMB2ReadAndX_Request(const SMBReader& msg, const SMB2Context& c) {
  SMB2ReadRequest req{};
  if (ParseSMB2ReadRequest(msg, &req) != 0) return -1;
  int i = FindSMB2FIDInfoPos(c.head.tree_id, c.head.session_id, req.file_id);
  if (i < 0) return -1;
  SMB2FileData& r = g_SMB2FileData[i];
  if (TouchAndRefuseIfBlocked(r, c)) return 0;
  // Clients send several READs before the first answer: a pending read of the
  // file's head keeps its place until its data have been examined.
  if (r.t.direction == DIR_DOWNLOAD && !r.t.head_examined && r.read_offset == 0 && req.offset != 0)
    return 0;
  r.t.direction = DIR_DOWNLOAD;
  r.read_message_id = c.head.message_id;
  r.read_offset = req.offset;
  return 0;
}

int ProcessSMB2ReadAndX_Response(const SMBReader& msg, const SMB2Context& c) {
  SMB2ReadResponse rsp{};
  if (c.head.status != 0 || ParseSMB2ReadResponse(msg, &rsp) != 0) return -1;
  int i = c.head.async ? FindSMB2_ReadInfo_Pos(c.head.session_id, c.head.message_id)
                       : FindSMB2_ReadInfo_Pos(c.head.tree_id, c.head.session_id, c.head.message_id);
  if (i < 0) return -1;
  SMB2FileData& r = g_SMB2FileData[i];
  if (TouchAndRefuseIfBlocked(r, c)) return 0;
  bool check_head = !r.t.head_examined && r.read_offset == 0;
  if (JudgeSMBChunk(c.rules, &r.t, check_head, rsp.data, rsp.data_len, Peers(c), c.reason,
                    c.verdict))
    RemoveOneSMB2Data(i);
  return 0;
}

int ProcessSMB2WriteAndX_Request(const SMBReader& msg, const SMB2Context& c) {
  *c.reason = PKT_PASSED;
  SMB2WriteRequest req{};
  if (ParseSMB2WriteRequest(msg, &req) != 0) return -1;
  int i = FindSMB2FIDInfoPos(c.head.tree_id, c.head.session_id, req.file_id);
  if (i < 0) {
    // A write compounded after its CREATE names a file id not yet known; its
    // data cannot be judged.
    if (c.position == 1 && req.offset == 0) Refuse(c, PKT_ALREADY_REFUSED);
    return -1;
  }
  SMB2FileData& r = g_SMB2FileData[i];
  if (TouchAndRefuseIfBlocked(r, c)) return 0;
  bool first = req.offset == 0;
  if (first) r.t.direction = DIR_UPLOAD;
  if (JudgeSMBChunk(c.rules, &r.t, first, req.data, req.data_len, Peers(c), c.reason, c.verdict))
    RemoveOneSMB2Data(i);
  return 0;
}

int ProcessSMB2Cmd_FIDClose(const SMBReader& msg, const SMB2Context& c) {
  unsigned char file_id[kSMB2FileIdSize];
  if (ParseSMB2CloseRequest(msg, file_id) != 0) return -1;
  int i = FindSMB2FIDInfoPos(c.head.tree_id, c.head.session_id, file_id);
  if (i < 0) return -1;
  RemoveOneSMB2Data(i);
  return 0;
}

int AddOneSMB2FileData(const SMB2Header& head, const SMBFileName& name, int* reason) {
  AutoCleanOverTimeSMB2Info();
  if (g_nSMB2FileDataCnt >= kSMBMaxFileData) {
    *reason = PKT_TABLE_FULL;
    return -1;
  }
  SMB2FileData& r = g_SMB2FileData[g_nSMB2FileDataCnt++];
  std::memset(&r, 0, sizeof r);
  r.create_message_id = head.message_id;
  r.tree_id = head.tree_id;
  r.session_id = head.session_id;
  InitSMBTransfer(&r.t, name, kSMBStringUnicode, DIR_UPLOAD, GetCurrentSecTime());
  return 0;
}

void RemoveOneSMB2Data(int index) { RemoveTableRecord(g_SMB2FileData, g_nSMB2FileDataCnt, index); }

void AutoCleanOverTimeSMB2Info() {
  int64_t now = GetCurrentSecTime();
  RemoveTableRecordsIf(g_SMB2FileData, g_nSMB2FileDataCnt, [now](const SMB2FileData& r) { return IfSMBIdle(r.t, now); });
}

int FindSMB2FIDInfoPos(uint32_t tree_id, uint64_t session_id, const unsigned char* file_id) {
  for (int i = 0; i < g_nSMB2FileDataCnt; ++i) {
    const SMB2FileData& r = g_SMB2FileData[i];
    if (r.tree_id == tree_id && r.session_id == session_id &&
        CompareByte(r.file_id, file_id, kSMB2FileIdSize) == 0)
      return i;
  }
  return -1;
}

int FindSMB2_ReadInfo_Pos(uint32_t tree_id, uint64_t session_id, uint64_t read_message_id) {
  for (int i = 0; i < g_nSMB2FileDataCnt; ++i) {
    const SMB2FileData& r = g_SMB2FileData[i];
    if (r.tree_id == tree_id && r.session_id == session_id &&
        r.read_message_id == read_message_id)
      return i;
  }
  return -1;
}

int FindSMB2_ReadInfo_Pos(uint64_t session_id, uint64_t read_message_id) {
  // Message ids are unique within a session, so the tree is not needed.
  for (int i = 0; i < g_nSMB2FileDataCnt; ++i) {
    const SMB2FileData& r = g_SMB2FileData[i];
    if (r.session_id == session_id && r.read_message_id == read_message_id) return i;
  }
  return -1;
}

void ClearSMB2FileData() {
  std::lock_guard<std::mutex> lock(g_SMB2FileDataLock);
  g_nSMB2FileDataCnt = 0;
}
