/*
 * Follows SMB2 file transfers from CREATE to CLOSE and gives one verdict for a whole compound
 * message. CheckSMB2 starts the walk, ProcessOneSMB2HeadPacket cuts the chain into single messages
 * and DispatchSMB2 picks the handler by command and direction. A CREATE request judged worth
 * tracking leaves a record under its message id; the response adds the file id, which later READ,
 * WRITE and CLOSE requests name. A READ request notes its message id and offset, because its
 * response carries neither the file id nor the offset. Reason and verdict are shared by the whole
 * chain, and a block ends it.
 */
#include "smb2_check.h"

#include <cstring>
#include <new>

#include "kernel_to_usr.h"
#include "system_k.h"
#include "system_uk.h"

namespace {

bool SamePeers(const SMB2Transfer& r, const SMBPeers& p) {
  return r.peers.client == p.client && r.peers.server == p.server;
}

// Half 0 is bytes 0 to 7, half 1 bytes 8 to 15. memcpy is used as file_id may be unaligned; the
// number's byte order does not matter, as it serves only as key material.
uint64_t FileIdWord(const unsigned char* file_id, int half) {
  uint64_t v;
  std::memcpy(&v, file_id + 8 * half, 8);
  return v;
}
uint64_t CreateKey(const SMBPeers& p, uint64_t session, uint64_t message_id) {
  return SMBKey(p, {session, message_id});
}
uint64_t FidKey(const SMBPeers& p, uint32_t tree, uint64_t session, const unsigned char* file_id) {
  return SMBKey(p, {tree, session, FileIdWord(file_id, 0), FileIdWord(file_id, 1)});
}
// Read responses may be asynchronous and name no tree: the tree is not in the key.
uint64_t ReadKey(const SMBPeers& p, uint64_t session, uint64_t message_id) {
  // The trailing 1 sets the key's parts apart from those of CreateKey for the same session and
  // message id.
  return SMBKey(p, {session, message_id, 1});
}

constexpr uint32_t kCreateOptionsMask = 0x400041;
constexpr uint32_t kCreateOptionsFile = 0x40;
constexpr uint32_t kAttributeDirectoryOnly = 0x10;

SMBPeers Peers(const SMB2Context& c) { return SMBPeersOf(c.saddr, c.daddr, c.head.response); }

// A server that takes long answers asynchronously (after an interim
// STATUS_PENDING); such a response names no tree, only its message id.
bool SameTree(const SMB2FileData& r, const SMB2Header& head) {
  return head.async || r.tree_id == head.tree_id;
}

void Touch(SMB2Table& table, SMB2FileData& r) { table.Touch(&r, GetCurrentSecTime()); }

void Refuse(const SMB2Context& c, int reason) {
  *c.reason = reason;
  *c.verdict = Verdict::Block;
}

// Every later message of a transfer already refused is refused too.
bool TouchAndRefuseIfBlocked(SMB2FileData& r, const SMB2Context& c) {
  // Touched before the test, so a refused record stays while its client keeps trying; were it
  // swept as idle, the refusal would be forgotten.
  Touch(c.table, r);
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
int DispatchSMB2(SMB2Table& table, const RuleStore& rules, const SMBReader& msg,
                 const SMB2Header& head, int position, uint32_t saddr, uint32_t daddr,
                 int* reason, Verdict* verdict, SMBChunkPlace place) {
  for (const Dispatch& d : kDispatch) {
    if (d.command != head.command) continue;
    Handler h = head.response ? d.response : d.request;
    if (!h) return -1;
    SMB2Context c{table, rules, head, position, saddr, daddr, reason, verdict, place};
    return h(msg, c);
  }
  return -1;
}

}  // namespace

Verdict CheckSMB2(SMB2Table& table, const unsigned char* msg, uint32_t len, uint32_t saddr,
                  uint32_t daddr, int* reason, SMBChunkPlace place) {
  Verdict verdict = Verdict::NoDecision;
  *reason = PKT_PASSED;
  RuleStoreReader rules;
  ProcessOneSMB2HeadPacket(table, *rules, SMBReader(msg, len), saddr, daddr, reason, &verdict,
                           place);
  return verdict;
}

// Gives -1 only when the first header cannot be read; a chain that ends in a broken header still
// gives 0, with the earlier messages already handled.
int ProcessOneSMB2HeadPacket(SMB2Table& table, const RuleStore& rules, const SMBReader& msg,
                             uint32_t saddr, uint32_t daddr, int* reason, Verdict* verdict,
                             SMBChunkPlace place) {
  // A compound chain: each message ends where the next one begins, followed
  // to its end (position 0 first, 1 for every related one after it).
  SMBReader rest = msg;
  for (int position = 0;; position = 1) {
    SMB2Header head{};
    if (ParseSMB2Header(rest, &head) != 0) return position == 0 ? -1 : 0;
    uint32_t next = head.next_command;
    // A next_command of 0, one inside the header or one at or past the end makes this the last
    // message, which then takes all remaining bytes. With 300 bytes left and 120 stated, the
    // message gets 120 and 180 remain.
    bool chained = next >= kSMB2HeaderSize && next < rest.size();
    // Cut to its own length, so that a name or data offset cannot reach into the next message.
    SMBReader one(rest.data(), chained ? next : rest.size());
    DispatchSMB2(table, rules, one, head, position, saddr, daddr, reason, verdict, place);
    if (*verdict == Verdict::Block || !chained) return 0;
    // Moves on by at least 64 bytes, so the walk must end.
    rest = rest.From(next);
  }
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
  // The odd length is tested on the stated value, because clamping can hide it: 21 bytes cut to 20
  // would parse as a whole name. Passing 1 keeps it odd and gives the empty name.
  ParseSMB2_FileNameAndExt(req.name, (req.name_length & 1) ? 1 : static_cast<int>(req.name_bytes),
                           &name);
  if (IsSMBSpecialFile(name.name, name.name_len, direction, kSMBStringUnicode) == 0) return -1;

  TransferJudgement j = JudgeSMBName(c.rules, name.ext, c.saddr, c.daddr, direction);
  if (j.track && AddOneSMB2FileData(c, name, c.reason) != 0) j = JudgeTransferNoRoom();
  ApplySMBNameJudgement(j, Peers(c), name, kSMBStringUnicode, direction, c.reason, c.verdict);
  return 0;
}

int ProcessSMB2CreateAndX_Response(const SMBReader& msg, const SMB2Context& c) {
  SMBPeers peers = Peers(c);
  SMB2FileData* rec = c.table.FirstByCreate(
      CreateKey(peers, c.head.session_id, c.head.message_id), [&](const SMB2FileData& r) {
    return SamePeers(r, peers) && r.create_message_id == c.head.message_id &&
           SameTree(r, c.head) && r.session_id == c.head.session_id;
  });
  if (!rec) return -1;
  if (c.head.status != 0) {
    RemoveOneSMB2Data(c.table, rec);
    return 0;
  }
  SMB2CreateResponse rsp{};
  if (ParseSMB2CreateResponse(msg, &rsp) != 0) return -1;
  if (rsp.file_attributes == kAttributeDirectoryOnly) {
    RemoveOneSMB2Data(c.table, rec);
    return 0;
  }
  SMB2FileData& r = *rec;
  std::memcpy(r.file_id, rsp.file_id, kSMB2FileIdSize);
  // The tree comes from the record, not from the header, which names none in an asynchronous
  // response; later requests do name it and must meet the same key.
  c.table.RekeyFid(rec, FidKey(r.peers, r.tree_id, r.session_id, r.file_id));
  Touch(c.table, r);
  // A file id reused by the server makes an older record of the same session
  // holding it stale.
  SMB2FileData* stale = c.table.FirstByFid(
      FidKey(r.peers, r.tree_id, r.session_id, r.file_id), [&](const SMB2FileData& o) {
    return &o != rec && SamePeers(o, r.peers) && o.tree_id == r.tree_id &&
           o.session_id == r.session_id &&
           CompareByte(o.file_id, rsp.file_id, kSMB2FileIdSize) == 0 &&
           o.create_message_id != r.create_message_id;
  });
  if (stale) RemoveOneSMB2Data(c.table, stale);
  return 0;
}

int ProcessSMB2ReadAndX_Request(const SMBReader& msg, const SMB2Context& c) {
  SMB2ReadRequest req{};
  if (ParseSMB2ReadRequest(msg, &req) != 0) return -1;
  SMB2FileData* rec = FindSMB2FIDInfoPos(c, req.file_id);
  if (!rec) return -1;
  SMB2FileData& r = *rec;
  if (TouchAndRefuseIfBlocked(r, c)) return 0;
  // Clients send several READs before the first answer: a pending read of the
  // file's head keeps its place until its data have been examined.
  if (r.t.direction == DIR_DOWNLOAD && !r.t.head_examined && r.read_offset == 0 && req.offset != 0)
    return 0;
  // Reached by the first read, by a read at offset 0 and by reads after the head was examined.
  // With requests at 0, 65536 and 131072 sent together, the first stays noted and the other two
  // return above.
  r.t.direction = DIR_DOWNLOAD;
  r.read_message_id = c.head.message_id;
  r.read_offset = req.offset;
  c.table.RekeyRead(rec, ReadKey(r.peers, r.session_id, r.read_message_id));
  return 0;
}

int ProcessSMB2ReadAndX_Response(const SMBReader& msg, const SMB2Context& c) {
  SMB2ReadResponse rsp{};
  if (c.head.status != 0 || ParseSMB2ReadResponse(msg, &rsp) != 0) return -1;
  SMB2FileData* rec = c.head.async ? FindSMB2_AsyncReadInfo_Pos(c, c.head.message_id)
                                   : FindSMB2_ReadInfo_Pos(c, c.head.message_id);
  if (!rec) return -1;
  SMB2FileData& r = *rec;
  if (TouchAndRefuseIfBlocked(r, c)) return 0;
  // The data's place is the noted read offset plus the skip: 4096 and 512 give 4608. On true the
  // record goes and must not be used again.
  if (JudgeSMBChunk(c.rules, &r.t, r.read_offset + c.place.data_skip, rsp.data, rsp.data_len,
                    Peers(c), c.reason, c.verdict, c.place))
    RemoveOneSMB2Data(c.table, rec);
  return 0;
}

int ProcessSMB2WriteAndX_Request(const SMBReader& msg, const SMB2Context& c) {
  *c.reason = PKT_PASSED;
  SMB2WriteRequest req{};
  if (ParseSMB2WriteRequest(msg, &req) != 0) return -1;
  SMB2FileData* rec = FindSMB2FIDInfoPos(c, req.file_id);
  if (!rec) {
    // A write compounded after its CREATE names a file id not yet known; its
    // data cannot be judged.
    if (c.position == 1 && req.offset == 0) Refuse(c, PKT_ALREADY_REFUSED);
    return -1;
  }
  SMB2FileData& r = *rec;
  if (TouchAndRefuseIfBlocked(r, c)) return 0;
  // A file opened for both may be read and then written; a write at offset 0 turns the direction
  // to upload, later writes leave it.
  if (req.offset == 0) r.t.direction = DIR_UPLOAD;
  if (JudgeSMBChunk(c.rules, &r.t, req.offset + c.place.data_skip, req.data, req.data_len,
                    Peers(c), c.reason, c.verdict, c.place))
    RemoveOneSMB2Data(c.table, rec);
  return 0;
}

int ProcessSMB2Cmd_FIDClose(const SMBReader& msg, const SMB2Context& c) {
  unsigned char file_id[kSMB2FileIdSize];
  if (ParseSMB2CloseRequest(msg, file_id) != 0) return -1;
  SMB2FileData* rec = FindSMB2FIDInfoPos(c, file_id);
  if (!rec) return -1;
  // Runs while the record still exists, as it works on the transfer inside it; afterwards the file
  // id is free for reuse.
  JudgeSMBClose(c.rules, &rec->t, Peers(c), c.reason, c.verdict);
  RemoveOneSMB2Data(c.table, rec);
  return 0;
}

// Sweeps idle records before counting, so expired ones do not use up the limit. On -1 no new
// record is left, and the caller judges the open as having no room.
int AddOneSMB2FileData(const SMB2Context& c, const SMBFileName& name, int* reason) {
  AutoCleanOverTimeSMB2Info(c.table);
  if (c.table.count() >= kSMBMaxFileData) {
    *reason = PKT_TABLE_FULL;
    return -1;
  }
  SMB2FileData* r = SMB2Table::New();
  if (!r) {
    *reason = PKT_TABLE_FULL;  // memory short: refused as for a full table
    return -1;
  }
  r->peers = Peers(c);
  r->create_message_id = c.head.message_id;
  r->tree_id = c.head.tree_id;
  r->session_id = c.head.session_id;
  // Starts as DIR_UPLOAD even for an open made to read; the first noted read switches it.
  // ProcessSMB2ReadAndX_Request takes DIR_DOWNLOAD as a sign that a read is already noted, so
  // starting with it could make a first read past offset 0 go unnoted.
  InitSMBTransfer(&r->t, name, kSMBStringUnicode, DIR_UPLOAD, GetCurrentSecTime());
  c.table.Insert(r, CreateKey(r->peers, r->session_id, r->create_message_id),
                 FidKey(r->peers, r->tree_id, r->session_id, r->file_id),
                 ReadKey(r->peers, r->session_id, r->read_message_id));
  return 0;
}

void RemoveOneSMB2Data(SMB2Table& table, SMB2FileData* rec) {
  table.Remove(rec);
}

void AutoCleanOverTimeSMB2Info(SMB2Table& table) {
  table.SweepIdle(GetCurrentSecTime(), [&](SMB2FileData* r) { RemoveOneSMB2Data(table, r); });
}

// Matches all 16 bytes and the ids in the request's header, so an equal file id in another session
// or tree is another file.
SMB2FileData* FindSMB2FIDInfoPos(const SMB2Context& c, const unsigned char* file_id) {
  SMBPeers peers = Peers(c);
  uint64_t key = FidKey(peers, c.head.tree_id, c.head.session_id, file_id);
  return c.table.FirstByFid(key, [&](const SMB2FileData& r) {
    return SamePeers(r, peers) && r.tree_id == c.head.tree_id &&
           r.session_id == c.head.session_id &&
           CompareByte(r.file_id, file_id, kSMB2FileIdSize) == 0;
  });
}

// The key leaves the tree out, so it is compared here; a synchronous response does state its tree.
SMB2FileData* FindSMB2_ReadInfo_Pos(const SMB2Context& c, uint64_t read_message_id) {
  SMBPeers peers = Peers(c);
  uint64_t key = ReadKey(peers, c.head.session_id, read_message_id);
  return c.table.FirstByRead(key, [&](const SMB2FileData& r) {
    return SamePeers(r, peers) && r.tree_id == c.head.tree_id &&
           r.session_id == c.head.session_id && r.read_message_id == read_message_id;
  });
}

SMB2FileData* FindSMB2_AsyncReadInfo_Pos(const SMB2Context& c, uint64_t read_message_id) {
  // Message ids are unique within a session, so the tree is not needed.
  SMBPeers peers = Peers(c);
  uint64_t key = ReadKey(peers, c.head.session_id, read_message_id);
  return c.table.FirstByRead(key, [&](const SMB2FileData& r) {
    return SamePeers(r, peers) && r.session_id == c.head.session_id &&
           r.read_message_id == read_message_id;
  });
}
