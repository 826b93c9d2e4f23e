/*
 * Follows SMB1 file transfers from create to close and gives each message a verdict. CheckSMB1
 * reads the header, walks the AndX chain and hands each command to its handler through kDispatch.
 * A create request is judged by name and may leave a record in the table; its response adds the
 * FID, by which reads, writes and the close find the record, while a read response is found by its
 * request's ids. Handlers report through c.reason and c.verdict; their return value is dropped. A
 * record sits under three keys, so changing a keyed field calls for the matching rekey.
 */
#include "smb1_check.h"

#include <cstring>
#include <new>

#include "kernel_to_usr.h"
#include "system_k.h"

namespace {

// Of these three bits just 0x40 may be set for an open to be followed: options 0x44 give 0x40 and
// pass, 0x41 and 0x400040 do not.
constexpr uint32_t kCreateOptionsMask = 0x400041;  // NON_DIRECTORY | DIRECTORY | OPEN_NO_RECALL
constexpr uint32_t kCreateOptionsFile = 0x40;
constexpr uint32_t kAccessReadData = 0x1;
constexpr uint32_t kAccessWriteData = 0x2;
constexpr uint32_t kAccessDelete = 0x10000;

// Goes by the low byte alone: 1 and values above 5 count as a download, 0 and 2 to 5 as an upload.
// The result is a first guess from the create; a read or write at offset 0 sets the record's
// direction anew.
int DirectionOfDisposition(uint32_t disposition) {
  uint8_t d = disposition & 0xFF;
  return (d == 1 || d > 5) ? DIR_DOWNLOAD : DIR_UPLOAD;
}

SMBPeers Peers(const SMB1Context& c) { return SMBPeersOf(c.saddr, c.daddr, c.head.response); }

bool SamePeers(const SMBFileData& r, const SMBPeers& p) {
  return r.peers.client == p.client && r.peers.server == p.server;
}

uint64_t CreateKey(const SMBPeers& p, uint16_t tid, uint16_t pid, uint16_t uid, uint16_t mid) {
  return SMBKey(p, {tid, pid, uid, mid});
}
uint64_t FidKey(const SMBPeers& p, uint16_t tid, uint16_t uid, uint16_t fid) {
  return SMBKey(p, {tid, uid, fid});
}
uint64_t ReadKey(const SMBFileData& r) {
  return CreateKey(r.peers, r.read_tid, r.read_pid, r.read_uid, r.read_mid);
}

SMBFileData* FindByCreate(const SMB1Context& c) {
  const SMB1Header& h = c.head;
  SMBPeers p = Peers(c);
  return c.table.FirstByCreate(CreateKey(p, h.tid, h.pid, h.uid, h.mid), [&](const SMBFileData& r) {
    return SamePeers(r, p) && r.create_tid == h.tid && r.create_pid == h.pid &&
           r.create_uid == h.uid && r.create_mid == h.mid;
  });
}

SMBFileData* FindByFID(const SMB1Context& c, uint16_t fid) {
  const SMB1Header& h = c.head;
  SMBPeers p = Peers(c);
  return c.table.FirstByFid(FidKey(p, h.tid, h.uid, fid), [&](const SMBFileData& r) {
    return SamePeers(r, p) && r.create_tid == h.tid && r.create_uid == h.uid && r.fid == fid;
  });
}

// A read response names no FID, so it is matched by the four ids its request left in the record. A
// newer read from offset 0 overwrites them, and the older answer is then no longer found.
SMBFileData* FindByRead(const SMB1Context& c) {
  const SMB1Header& h = c.head;
  SMBPeers p = Peers(c);
  return c.table.FirstByRead(CreateKey(p, h.tid, h.pid, h.uid, h.mid), [&](const SMBFileData& r) {
    return SamePeers(r, p) && r.read_tid == h.tid && r.read_pid == h.pid &&
           r.read_uid == h.uid && r.read_mid == h.mid;
  });
}

void Touch(const SMB1Context& c, SMBFileData& r) { c.table.Touch(&r, GetCurrentSecTime()); }

using Handler = int (*)(const SMBReader&, const SMB1Context&);
struct Dispatch {
  uint8_t command;
  Handler request;
  Handler response;
};
constexpr Dispatch kDispatch[] = {
    {kSMB1CmdNtCreateAndX, ProcessCreateAndX_Request, ProcessCreateAndX_Response},
    {kSMB1CmdReadAndX, ProcessReadAndX_Request, ProcessReadAndX_Response},
    {kSMB1CmdWriteAndX, ProcessWriteAndX_Request, nullptr},
    {kSMB1CmdClose, ProcessCmd_FIDClose, nullptr},
};

void DispatchSMB1(const SMB1Context& c, const SMBReader& params) {
  for (const Dispatch& d : kDispatch) {
    if (d.command != c.head.command) continue;
    Handler h = c.head.response ? d.response : d.request;
    if (h) h(params, c);
    return;
  }
}

// Where a handler's parameter block begins in the message.
uint32_t ParamsAt(const SMBReader& params, const SMB1Context& c) {
  return static_cast<uint32_t>(params.data() - c.msg.data());
}

}  // namespace

Verdict CheckSMB1(SMB1Table& table, const unsigned char* msg, uint32_t len, uint32_t saddr,
                  uint32_t daddr, int* reason, SMBChunkPlace place) {
  Verdict verdict = Verdict::NoDecision;
  *reason = PKT_PASSED;
  SMBReader reader(msg, len);
  SMB1Header head{};
  if (ParseSMB1Header(reader, &head) != 0) return Verdict::NoDecision;
  RuleStoreReader rules;
  // The message's commands, followed down its AndX chain to its end.
  uint32_t params_at = kSMB1HeaderSize;
  // A block ends the walk, so no later command can replace its reason or verdict.
  for (int position = 0; verdict != Verdict::Block; ++position) {
    SMB1Context c{table, *rules, head, reader, saddr, daddr, reason, &verdict, place, position};
    DispatchSMB1(c, reader.From(params_at));
    uint8_t next = 0;
    // head.command must still name the present command here and is replaced only afterwards;
    // status, flags and ids come from the single header and serve the whole chain.
    if (!NextSMB1AndX(reader, head.command, params_at, &next, &params_at)) break;
    head.command = next;
  }
  return verdict;
}

int ProcessCreateAndX_Request(const SMBReader& params, const SMB1Context& c) {
  SMB1CreateRequest req{};
  if (ParseSMB1CreateRequest(params, c.head.string_kind, &req) != 0) return -1;
  if ((req.create_options & kCreateOptionsMask) != kCreateOptionsFile) return -1;
  // Drops opens that can delete but neither read nor write: 0x10000 ends here, 0x10001 goes on.
  if ((req.desired_access & kAccessDelete) &&
      !(req.desired_access & (kAccessWriteData | kAccessReadData)))
    return -1;
  if (req.name_bytes == 0) return -1;
  SMBFileName name{};
  ParseSMB_FileNameAndExt(req.name, static_cast<int>(req.name_bytes), c.head.string_kind, &name);
  int direction = DirectionOfDisposition(req.create_disposition);
  if (IsSMBSpecialFile(name.name, name.name_len, direction, c.head.string_kind) == 0) return -1;

  TransferJudgement j = JudgeSMBName(c.rules, name.ext, c.saddr, c.daddr, direction);
  // The record is added before the judgement is applied, because a failed add replaces the
  // judgement with the one for no room.
  if (j.track && AddOneSMBFileData(c, name, c.head.string_kind, direction, c.reason) != 0)
    j = JudgeTransferNoRoom();
  ApplySMBNameJudgement(j, Peers(c), name, c.head.string_kind, direction, c.reason, c.verdict);
  return 0;
}

int ProcessCreateAndX_Response(const SMBReader& params, const SMB1Context& c) {
  SMBFileData* rec = FindByCreate(c);
  if (!rec) return -1;
  if (c.head.status != 0) {
    RemoveOneSMBData(c.table, rec);
    return 0;
  }
  SMB1CreateResponse rsp{};
  if (ParseSMB1CreateResponse(params, &rsp) != 0) return -1;
  if (rsp.directory) {
    RemoveOneSMBData(c.table, rec);
    return 0;
  }
  SMBFileData& r = *rec;
  r.fid = rsp.fid;
  // Needs r.fid already set. The tree and user ids come from the record, as at insertion, so only
  // the FID part of the key changes.
  c.table.RekeyFid(rec, FidKey(r.peers, r.create_tid, r.create_uid, r.fid));
  Touch(c, r);
  // The server reuses a FID once its file is closed; a record of the same
  // session still holding it is stale. FIDs of other sessions are unrelated.
  SMBFileData* stale = c.table.FirstByFid(FidKey(r.peers, r.create_tid, r.create_uid, r.fid),
                                          [&](const SMBFileData& o) {
    // rec already stands under this key after the rekey; without the first test it could be found
    // as stale and removed itself.
    return &o != rec && SamePeers(o, r.peers) && o.fid == rsp.fid &&
           o.create_tid == r.create_tid && o.create_uid == r.create_uid &&
           o.create_mid != r.create_mid;
  });
  if (stale) RemoveOneSMBData(c.table, stale);
  return 0;
}

int ProcessReadAndX_Request(const SMBReader& params, const SMB1Context& c) {
  SMB1ReadRequest req{};
  if (ParseSMB1ReadRequest(params, &req) != 0 || req.offset != 0) return -1;
  SMBFileData* rec = FindByFID(c, req.fid);
  if (!rec) return -1;
  SMBFileData& r = *rec;
  Touch(c, r);
  // A refused transfer is blocked here when the request repeats the recorded mid. With another mid
  // the ids are noted below, and the answer found through them is blocked in
  // ProcessReadAndX_Response.
  if (r.read_mid == c.head.mid && r.t.refused) {
    *c.reason = PKT_ALREADY_REFUSED;
    *c.verdict = Verdict::Block;
    return 0;
  }
  r.read_tid = c.head.tid;
  r.read_pid = c.head.pid;
  r.read_uid = c.head.uid;
  r.read_mid = c.head.mid;
  c.table.RekeyRead(rec, ReadKey(r));
  r.t.direction = DIR_DOWNLOAD;
  return 0;
}

// The followed read began at offset 0, so c.place.data_skip alone is the data's place in the file.
// The data lie at an offset from the message start, hence c.msg together with ParamsAt.
int ProcessReadAndX_Response(const SMBReader& params, const SMB1Context& c) {
  SMB1Data rsp{};
  if (c.head.status != 0 || ParseSMB1ReadResponse(c.msg, &rsp, ParamsAt(params, c)) != 0)
    return -1;
  SMBFileData* rec = FindByRead(c);
  if (!rec) return -1;
  SMBFileData& r = *rec;
  Touch(c, r);
  if (r.t.refused) {
    *c.reason = PKT_ALREADY_REFUSED;
    *c.verdict = Verdict::Block;
    return 0;
  }
  // Only a read from the file's start is followed.
  if (JudgeSMBChunk(c.rules, &r.t, c.place.data_skip, rsp.data, rsp.data_len, Peers(c), c.reason,
                    c.verdict, c.place))
    RemoveOneSMBData(c.table, rec);
  return 0;
}

int ProcessWriteAndX_Request(const SMBReader& params, const SMB1Context& c) {
  *c.reason = PKT_PASSED;
  SMB1WriteRequest req{};
  if (ParseSMB1WriteRequest(c.msg, &req, ParamsAt(params, c)) != 0) return -1;
  SMBFileData* rec = FindByFID(c, req.fid);
  if (!rec) {
    // A write chained after its create names a file not yet known; its data
    // cannot be judged.
    if (c.position > 0 && req.offset == 0) {
      *c.reason = PKT_ALREADY_REFUSED;
      *c.verdict = Verdict::Block;
    }
    return -1;
  }
  SMBFileData& r = *rec;
  Touch(c, r);
  if (r.t.refused) {
    *c.reason = PKT_ALREADY_REFUSED;
    *c.verdict = Verdict::Block;
    return 0;
  }
  if (req.offset == 0) r.t.direction = DIR_UPLOAD;
  // The place in the file is the write's offset plus the skip: 65536 and 1448 give 66984. A true
  // result ends the following, and the record goes.
  if (JudgeSMBChunk(c.rules, &r.t, req.offset + c.place.data_skip, req.data, req.data_len,
                    Peers(c), c.reason, c.verdict, c.place))
    RemoveOneSMBData(c.table, rec);
  return 0;
}

int ProcessCmd_FIDClose(const SMBReader& params, const SMB1Context& c) {
  uint16_t fid = 0;
  if (ParseSMB1CloseRequest(params, &fid) != 0) return -1;
  // Only the closing session's file: another session's equal FID is another file.
  SMBFileData* rec = FindByFID(c, fid);
  if (!rec) return -1;
  JudgeSMBClose(c.rules, &rec->t, Peers(c), c.reason, c.verdict);
  RemoveOneSMBData(c.table, rec);
  return 0;
}

// Sweeps idle records before counting, so that expired ones do not use up the limit. On -1 no new
// record is left in the table, and the create is judged as having no room.
int AddOneSMBFileData(const SMB1Context& c, const SMBFileName& name, int string_kind,
                      int direction, int* reason) {
  AutoCleanOverTimeInfo(c.table);
  if (c.table.count() >= kSMBMaxFileData) {
    *reason = PKT_TABLE_FULL;
    return -1;
  }
  SMBFileData* r = SMB1Table::New();
  if (!r) {
    *reason = PKT_TABLE_FULL;  // memory short: refused as for a full table
    return -1;
  }
  r->peers = Peers(c);
  r->create_tid = c.head.tid;
  r->create_pid = c.head.pid;
  r->create_uid = c.head.uid;
  r->create_mid = c.head.mid;
  InitSMBTransfer(&r->t, name, string_kind, direction, GetCurrentSecTime());
  // The FID and read ids are not known yet; their two keys hold the place until RekeyFid and
  // RekeyRead move the record. The create ids must be filled before this call.
  c.table.Insert(r, CreateKey(r->peers, r->create_tid, r->create_pid, r->create_uid, r->create_mid),
                 FidKey(r->peers, r->create_tid, r->create_uid, r->fid), ReadKey(*r));
  return 0;
}

void RemoveOneSMBData(SMB1Table& table, SMBFileData* rec) {
  table.Remove(rec);
}

void AutoCleanOverTimeInfo(SMB1Table& table) {
  table.SweepIdle(GetCurrentSecTime(), [&](SMBFileData* r) { RemoveOneSMBData(table, r); });
}
