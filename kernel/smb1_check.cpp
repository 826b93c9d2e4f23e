/*
 * Follows file transfers over SMB1 and tells whether a message is to be blocked. CheckSMB1 parses
 * the header, picks a handler by command and direction, and runs it under the table lock. An NT
 * Create request is judged by its file name and may add a record. The response fills in the FID,
 * by which reads, writes and Close find the record again. Records are addressed by index, and an
 * index holds only until the next removal, because the table stays packed.
 */
#include "smb1_check.h"

#include <cstring>

#include "kernel_to_usr.h"
#include "system_k.h"
#include "track_table.h"

SMBFileData g_SMBFileData[kSMBMaxFileData];
int g_nSMBFileDataCnt = 0;
std::mutex g_SMBFileDataLock;

namespace {

constexpr uint32_t kCreateOptionsMask = 0x400041;  // NON_DIRECTORY | DIRECTORY | OPEN_NO_RECALL
// The one value accepted under the mask: options 0x200040 give 0x40 and are followed, while 0x41
// or 0x400040 keep a second bit and are not.
constexpr uint32_t kCreateOptionsFile = 0x40;
constexpr uint32_t kAccessReadData = 0x1;
constexpr uint32_t kAccessWriteData = 0x2;
constexpr uint32_t kAccessDelete = 0x10000;

// Looks at the low byte only: 1 and values above 5 count as a download, 0 and 2 to 5 as an upload.
// This is a first guess from the open; a recorded read, or a write at offset 0, sets the direction
// anew.
int DirectionOfDisposition(uint32_t disposition) {
  uint8_t d = disposition & 0xFF;
  return (d == 1 || d > 5) ? DIR_DOWNLOAD : DIR_UPLOAD;
}

// Pairs a create response with its request, so all four ids must agree.
int FindByCreate(const SMB1Header& h) {
  for (int i = 0; i < g_nSMBFileDataCnt; ++i) {
    const SMBFileData& r = g_SMBFileData[i];
    if (r.create_tid == h.tid && r.create_pid == h.pid && r.create_uid == h.uid &&
        r.create_mid == h.mid)
      return i;
  }
  return -1;
}

// Leaves out pid and mid, which belong to the single request and not to the open file.
int FindByFID(const SMB1Header& h, uint16_t fid) {
  for (int i = 0; i < g_nSMBFileDataCnt; ++i) {
    const SMBFileData& r = g_SMBFileData[i];
    if (r.create_tid == h.tid && r.create_uid == h.uid && r.fid == fid) return i;
  }
  return -1;
}

// A read response carries no FID, so it is matched by the ids that ProcessReadAndX_Request stored.
int FindByRead(const SMB1Header& h) {
  for (int i = 0; i < g_nSMBFileDataCnt; ++i) {
    const SMBFileData& r = g_SMBFileData[i];
    if (r.read_tid == h.tid && r.read_pid == h.pid && r.read_uid == h.uid && r.read_mid == h.mid)
      return i;
  }
  return -1;
}

SMBPeers Peers(const SMB1Context& c) { return SMBPeersOf(c.saddr, c.daddr, c.head.response); }

using Handler = int (*)(const SMBReader&, const SMB1Context&);
struct Dispatch {
  uint8_t command;
  Handler request;
  Handler response;
};
// A null response handler means that the answer has nothing to add; CheckSMB1 then returns with no
// decision.
constexpr Dispatch kDispatch[] = {
    {kSMB1CmdNtCreateAndX, ProcessCreateAndX_Request, ProcessCreateAndX_Response},
    {kSMB1CmdReadAndX, ProcessReadAndX_Request, ProcessReadAndX_Response},
    {kSMB1CmdWriteAndX, ProcessWriteAndX_Request, nullptr},
    {kSMB1CmdClose, ProcessCmd_FIDClose, nullptr},
};

}  // namespace

int CheckSMB1(const unsigned char* msg, uint32_t len, uint32_t saddr, uint32_t daddr,
              int* reason) {
  int verdict = kSMBNoDecision;
  *reason = PKT_PASSED;
  SMBReader reader(msg, len);
  SMB1Header head{};
  if (ParseSMB1Header(reader, &head) != 0) return kSMBNoDecision;
  for (const Dispatch& d : kDispatch) {
    if (d.command != head.command) continue;
    Handler h = head.response ? d.response : d.request;
    if (!h) break;
    // Opened before the table lock, in the same order as in CheckSMB2, and only once a handler is
    // known to exist.
    RuleStoreReader rules;
    std::lock_guard<std::mutex> lock(g_SMBFileDataLock);
    SMB1Context c{*rules, head, reader, saddr, daddr, reason, &verdict};
    // The handler's return value is not used: its result comes through c.verdict and c.reason, so
    // an early -1 leaves the values preset above.
    h(reader.From(kSMB1HeaderSize), c);
    break;
  }
  return verdict;
}

int ProcessCreateAndX_Request(const SMBReader& params, const SMB1Context& c) {
  SMB1CreateRequest req{};
  if (ParseSMB1CreateRequest(params, c.head.string_kind, &req) != 0) return -1;
  if ((req.create_options & kCreateOptionsMask) != kCreateOptionsFile) return -1;
  // An open for deletion alone moves no file data: access 0x10080 stops here, 0x10001 goes on
  // because it can also read.
  if ((req.desired_access & kAccessDelete) &&
      !(req.desired_access & (kAccessWriteData | kAccessReadData)))
    return -1;
  if (req.name_bytes == 0) return -1;
  SMBFileName name{};
  ParseSMB_FileNameAndExt(req.name, static_cast<int>(req.name_bytes), c.head.string_kind, &name);
  int direction = DirectionOfDisposition(req.create_disposition);
  if (IsSMBSpecialFile(name.name, name.name_len, direction, c.head.string_kind) == 0) return -1;

  TransferJudgement j = JudgeSMBName(c.rules, name.ext, c.saddr, c.daddr, direction);
  // The record is added before the judgement is applied, since a transfer that finds no room
  // cannot be followed and must get the other judgement.
  if (j.track && AddOneSMBFileData(c.head, name, c.head.string_kind, direction, c.reason) != 0)
    j = JudgeTransferNoRoom();
  ApplySMBNameJudgement(j, Peers(c), name, c.head.string_kind, direction, c.reason, c.verdict);
  return 0;
}

int ProcessCreateAndX_Response(const SMBReader& params, const SMB1Context& c) {
  int i = FindByCreate(c.head);
  if (i < 0) return -1;
  // The open failed, so no FID will ever come for this record.
  if (c.head.status != 0) {
    RemoveOneSMBData(i);
    return 0;
  }
  SMB1CreateResponse rsp{};
  if (ParseSMB1CreateResponse(params, &rsp) != 0) return -1;
  if (rsp.directory) {
    RemoveOneSMBData(i);
    return 0;
  }
  SMBFileData& r = g_SMBFileData[i];
  r.fid = rsp.fid;
  r.t.last_activity = SMBClockLow(GetCurrentSecTime());
  // The server reuses a FID once its file is closed; a record of the same
  // session still holding it is stale. FIDs of other sessions are unrelated.
  for (int j = 0; j < g_nSMBFileDataCnt; ++j) {
    const SMBFileData& o = g_SMBFileData[j];
    if (j != i && o.fid == rsp.fid && o.create_tid == r.create_tid &&
        o.create_uid == r.create_uid && o.create_mid != r.create_mid) {
      // Removal may shift later records down, after which i and r can mean another record; neither
      // is used again, and the loop ends at once.
      RemoveOneSMBData(j);
      break;
    }
  }
  return 0;
}

int ProcessReadAndX_Request(const SMBReader& params, const SMB1Context& c) {
  SMB1ReadRequest req{};
  // Only a read from the start of the file is recorded. With mid 7 at offset 0 and mid 8 at offset
  // 4096, the record keeps mid 7 and the answer to that read is the one examined.
  if (ParseSMB1ReadRequest(params, &req) != 0 || req.offset != 0) return -1;
  int i = FindByFID(c.head, req.fid);
  if (i < 0) return -1;
  SMBFileData& r = g_SMBFileData[i];
  r.t.last_activity = SMBClockLow(GetCurrentSecTime());
  // The same mid again is a repeat of the recorded read. A refused transfer that reads under a new
  // mid gets its ids stored below, and the response handler blocks the answer.
  if (r.read_mid == c.head.mid && r.t.refused) {
    *c.reason = PKT_ALREADY_REFUSED;
    *c.verdict = kSMBBlock;
    return 0;
  }
  r.read_tid = c.head.tid;
  r.read_pid = c.head.pid;
  r.read_uid = c.head.uid;
  r.read_mid = c.head.mid;
  r.t.direction = DIR_DOWNLOAD;
  return 0;
}

int ProcessReadAndX_Response(const SMBReader&, const SMB1Context& c) {
  SMB1Data rsp{};
  if (c.head.status != 0 || ParseSMB1ReadResponse(c.msg, &rsp) != 0) return -1;
  int i = FindByRead(c.head);
  if (i < 0) return -1;
  SMBFileData& r = g_SMBFileData[i];
  r.t.last_activity = SMBClockLow(GetCurrentSecTime());
  if (r.t.refused) {
    *c.reason = PKT_ALREADY_REFUSED;
    *c.verdict = kSMBBlock;
    return 0;
  }
  // A true result ends the tracking. The record is then removed, so r must not be touched
  // afterwards.
  if (JudgeSMBChunk(c.rules, &r.t, !r.t.head_examined, rsp.data, rsp.data_len, Peers(c),
                    c.reason, c.verdict))
    RemoveOneSMBData(i);
  return 0;
}

int ProcessWriteAndX_Request(const SMBReader&, const SMB1Context& c) {
  *c.reason = PKT_PASSED;
  SMB1WriteRequest req{};
  if (ParseSMB1WriteRequest(c.msg, &req) != 0) return -1;
  int i = FindByFID(c.head, req.fid);
  if (i < 0) return -1;
  SMBFileData& r = g_SMBFileData[i];
  r.t.last_activity = SMBClockLow(GetCurrentSecTime());
  if (r.t.refused) {
    *c.reason = PKT_ALREADY_REFUSED;
    *c.verdict = kSMBBlock;
    return 0;
  }
  // Data at offset 0 are the head of the file and settle the direction; later chunks leave it as
  // it is.
  bool first = req.offset == 0;
  if (first) r.t.direction = DIR_UPLOAD;
  if (JudgeSMBChunk(c.rules, &r.t, first, req.data, req.data_len, Peers(c), c.reason, c.verdict))
    RemoveOneSMBData(i);
  return 0;
}

int ProcessCmd_FIDClose(const SMBReader& params, const SMB1Context& c) {
  uint16_t fid = 0;
  if (ParseSMB1CloseRequest(params, &fid) != 0) return -1;
  // Only the closing session's file: another session's equal FID is another file.
  int i = FindByFID(c.head, fid);
  if (i < 0) return -1;
  RemoveOneSMBData(i);
  return 0;
}

// Drops idle records first, so that a full table gets a chance to make room. The caller must hold
// the table lock.
int AddOneSMBFileData(const SMB1Header& head, const SMBFileName& name, int string_kind,
                      int direction, int* reason) {
  AutoCleanOverTimeInfo();
  if (g_nSMBFileDataCnt >= kSMBMaxFileData) {
    *reason = PKT_TABLE_FULL;
    return -1;
  }
  // The old count is the free slot: with 3 records, slot 3 is filled and the count becomes 4. The
  // check above keeps it within the array.
  SMBFileData& r = g_SMBFileData[g_nSMBFileDataCnt++];
  // The slot may still hold a removed record, whose FID, read ids and flags must not show up in
  // the new one. SMBFileData has to stay trivially copyable for this.
  std::memset(&r, 0, sizeof r);
  r.create_tid = head.tid;
  r.create_pid = head.pid;
  r.create_uid = head.uid;
  r.create_mid = head.mid;
  InitSMBTransfer(&r.t, name, string_kind, direction, GetCurrentSecTime());
  return 0;
}

void RemoveOneSMBData(int index) { RemoveTableRecord(g_SMBFileData, g_nSMBFileDataCnt, index); }

void AutoCleanOverTimeInfo() {
  int64_t now = GetCurrentSecTime();
  RemoveTableRecordsIf(g_SMBFileData, g_nSMBFileDataCnt, [now](const SMBFileData& r) { return IfSMBIdle(r.t, now); });
}

// Takes the lock itself, so calling it from a handler would deadlock on the non-recursive mutex.
// Resetting the count is enough, as AddOneSMBFileData zeroes a slot before use.
void ClearSMBFileData() {
  std::lock_guard<std::mutex> lock(g_SMBFileDataLock);
  g_nSMBFileDataCnt = 0;
}
