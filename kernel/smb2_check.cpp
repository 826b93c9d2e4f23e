/*
 * Follows file transfers over SMB2 in a linked list held by the caller's SMB2Table and tells
 * whether a segment is to be blocked. CheckSMB2 takes the lock, ProcessOneSMB2HeadPacket splits
 * off a compounded message, and DispatchSMB2 routes each header to its handler. A CREATE request
 * is judged by name and may add a record; its response supplies the file id, by which READ, WRITE
 * and CLOSE find the record. Read data are matched by message id instead. Memory for records
 * passes through t_records, which keeps most heap work outside the lock.
 */
#include "smb2_check.h"

#include <cstring>
#include <new>

#include "kernel_to_usr.h"
#include "system_k.h"
#include "track_table.h"
#include "system_uk.h"

namespace {

using Records = TrackList<SMB2FileData, &SMB2FileData::order>;

// Allocation before the table lock, release after it (see ftp_check).
thread_local SpareRecords<SMB2FileData> t_records;

// Joins the table's lock to this thread's t_records: AddOneSMB2FileData takes the spare record
// from there and RemoveOneSMB2Data leaves the dead ones. The handlers rely on it being held.
class EntryLock : public TableEntryLock<SMB2FileData> {
 public:
  explicit EntryLock(SMB2Table& table) : TableEntryLock(table.lock, true, t_records) {}
};

// Compares roles, not source and destination: a request from A to B and the answer from B to A
// both have client A and server B.
bool SamePeers(const SMB2Transfer& r, const SMBPeers& p) {
  return r.peers.client == p.client && r.peers.server == p.server;
}

// The first record in creation order that `match` accepts.
template <class Match>
SMB2FileData* Find(SMB2Table& table, Match match) {
  for (SMB2FileData* r = table.records.head(); r; r = Records::next(r))
    if (match(*r)) return r;
  return nullptr;
}

// An open is followed only if 0x40 is the sole bit left under the mask: options 0x60 give 0x40 and
// pass, 0x61 give 0x41 and do not.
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
  // Done before the refusal check, so that a refused transfer still in use does not go idle, lose
  // its record and with it the refusal.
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
// Write and close responses have no handler; DispatchSMB2 returns -1 for them and leaves the
// verdict alone.
constexpr Dispatch kDispatch[] = {
    {kSMB2CmdCreate, ProcessSMB2CreateAndX_Request, ProcessSMB2CreateAndX_Response},
    {kSMB2CmdRead, ProcessSMB2ReadAndX_Request, ProcessSMB2ReadAndX_Response},
    {kSMB2CmdWrite, ProcessSMB2WriteAndX_Request, nullptr},
    {kSMB2CmdClose, ProcessSMB2Cmd_FIDClose, nullptr},
};

// One header and its command.
int DispatchSMB2(SMB2Table& table, const RuleStore& rules, const SMBReader& msg,
                 const SMB2Header& head, int position, uint32_t saddr, uint32_t daddr,
                 int* reason, int* verdict) {
  for (const Dispatch& d : kDispatch) {
    if (d.command != head.command) continue;
    Handler h = head.response ? d.response : d.request;
    if (!h) return -1;
    SMB2Context c{table, rules, head, position, saddr, daddr, reason, verdict};
    return h(msg, c);
  }
  return -1;
}

}  // namespace

int CheckSMB2(SMB2Table& table, const unsigned char* msg, uint32_t len, uint32_t saddr,
              uint32_t daddr, int* reason) {
  int verdict = kSMBNoDecision;
  *reason = PKT_PASSED;
  RuleStoreReader rules;
  // Declared after the rules, so the table lock is released before the rule reader goes.
  EntryLock lock(table);
  ProcessOneSMB2HeadPacket(table, *rules, SMBReader(msg, len), saddr, daddr, reason, &verdict);
  return verdict;
}

int ProcessOneSMB2HeadPacket(SMB2Table& table, const RuleStore& rules, const SMBReader& msg,
                             uint32_t saddr, uint32_t daddr, int* reason, int* verdict) {
  SMB2Header head{};
  if (ParseSMB2Header(msg, &head) != 0) return -1;
  // The first message ends where the compounded one begins.
  uint32_t next = head.next_command;
  // The offset must clear the first header and lie inside the segment. With 300 bytes and next
  // 120, the first message is bytes 0 to 119 and the second starts at 120; with next 0 or 300 the
  // whole segment is one message.
  bool compound = next >= kSMB2HeaderSize && next < msg.size();
  SMBReader first(msg.data(), compound ? next : msg.size());
  DispatchSMB2(table, rules, first, head, 0, saddr, daddr, reason, verdict);
  // One verdict covers the whole segment, so a block by the first message makes the second
  // irrelevant. Otherwise the second writes to the same reason and verdict.
  if (*verdict == kSMBBlock || !compound) return 0;
  SMBReader second = msg.From(next);
  SMB2Header head2{};
  if (ParseSMB2Header(second, &head2) != 0) return 0;
  DispatchSMB2(table, rules, second, head2, 1, saddr, daddr, reason, verdict);
  return 0;
}

int ProcessSMB2CreateAndX_Request(const SMBReader& msg, const SMB2Context& c) {
  SMB2CreateRequest req{};
  if (ParseSMB2CreateRequest(msg, &req) != 0) return -1;
  if ((req.create_options & kCreateOptionsMask) != kCreateOptionsFile) return -1;
  int direction;
  // The direction comes from the requested access and serves the name judgement only; the record
  // itself starts with a fixed direction, see AddOneSMB2FileData.
  switch (ParseSMBFileOperType(req.desired_access)) {
    case 2: direction = DIR_UPLOAD; break;
    case 1: direction = DIR_DOWNLOAD; break;
    default: return -1;
  }
  // A name lying beyond the segment is judged as an empty one, so that such
  // an open is not left unchecked.
  if (req.name_length == 0) return -1;
  SMBFileName name{};
  // UTF-16 text has an even byte count. For an odd length the parser is told 1 byte, less than one
  // character: length 7 becomes 1, length 8 passes name_bytes.
  ParseSMB2_FileNameAndExt(req.name, (req.name_length & 1) ? 1 : static_cast<int>(req.name_bytes),
                           &name);
  if (IsSMBSpecialFile(name.name, name.name_len, direction, kSMBStringUnicode) == 0) return -1;

  TransferJudgement j = JudgeSMBName(c.rules, name.ext, c.saddr, c.daddr, direction);
  // Adding comes first because a failure replaces the judgement that is applied next.
  if (j.track && AddOneSMB2FileData(c, name, c.reason) != 0) j = JudgeTransferNoRoom();
  ApplySMBNameJudgement(j, Peers(c), name, kSMBStringUnicode, direction, c.reason, c.verdict);
  return 0;
}

int ProcessSMB2CreateAndX_Response(const SMBReader& msg, const SMB2Context& c) {
  SMBPeers peers = Peers(c);
  // The file id is not known yet, so the record is found by the message id of its CREATE, together
  // with peers and session.
  SMB2FileData* rec = Find(c.table, [&](const SMB2FileData& r) {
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
  Touch(r);
  // A file id reused by the server makes an older record of the same session
  // holding it stale.
  SMB2FileData* stale = Find(c.table, [&](const SMB2FileData& o) {
    return &o != rec && SamePeers(o, r.peers) && o.tree_id == r.tree_id &&
           o.session_id == r.session_id &&
           CompareByte(o.file_id, rsp.file_id, kSMB2FileIdSize) == 0 &&
           o.create_message_id != r.create_message_id;
  });
  // Unlinking another node leaves rec valid, since list records do not move in memory.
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
  r.t.direction = DIR_DOWNLOAD;
  // A record remembers a single read, so storing a new one gives up the match for the one before.
  r.read_message_id = c.head.message_id;
  r.read_offset = req.offset;
  return 0;
}

int ProcessSMB2ReadAndX_Response(const SMBReader& msg, const SMB2Context& c) {
  SMB2ReadResponse rsp{};
  if (c.head.status != 0 || ParseSMB2ReadResponse(msg, &rsp) != 0) return -1;
  // An asynchronous answer names no tree, so the lookup must do without it.
  SMB2FileData* rec = c.head.async ? FindSMB2_AsyncReadInfo_Pos(c, c.head.message_id)
                                   : FindSMB2_ReadInfo_Pos(c, c.head.message_id);
  if (!rec) return -1;
  SMB2FileData& r = *rec;
  if (TouchAndRefuseIfBlocked(r, c)) return 0;
  // Reads at other offsets are recorded here too, so the stored offset has to show that these data
  // really are the head of the file.
  bool check_head = !r.t.head_examined && r.read_offset == 0;
  if (JudgeSMBChunk(c.rules, &r.t, check_head, rsp.data, rsp.data_len, Peers(c), c.reason,
                    c.verdict))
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
    // The return value does not carry the refusal; Refuse has already set the verdict and reason.
    return -1;
  }
  SMB2FileData& r = *rec;
  if (TouchAndRefuseIfBlocked(r, c)) return 0;
  // Only the chunk at offset 0 is examined as the file's head, and it fixes the direction as an
  // upload.
  bool first = req.offset == 0;
  if (first) r.t.direction = DIR_UPLOAD;
  if (JudgeSMBChunk(c.rules, &r.t, first, req.data, req.data_len, Peers(c), c.reason, c.verdict))
    RemoveOneSMB2Data(c.table, rec);
  return 0;
}

int ProcessSMB2Cmd_FIDClose(const SMBReader& msg, const SMB2Context& c) {
  unsigned char file_id[kSMB2FileIdSize];
  if (ParseSMB2CloseRequest(msg, file_id) != 0) return -1;
  SMB2FileData* rec = FindSMB2FIDInfoPos(c, file_id);
  if (!rec) return -1;
  // Ends the tracking; a later message with this file id finds no record unless a new CREATE
  // brings one.
  RemoveOneSMB2Data(c.table, rec);
  return 0;
}

// Drops idle records before counting, so that the limit applies to live transfers. The caller must
// hold the EntryLock on this thread.
int AddOneSMB2FileData(const SMB2Context& c, const SMBFileName& name, int* reason) {
  AutoCleanOverTimeSMB2Info(c.table);
  if (c.table.records.count() >= kSMBMaxFileData) {
    *reason = PKT_TABLE_FULL;
    return -1;
  }
  std::unique_ptr<SMB2FileData> fresh = std::move(t_records.spare);
  // Moving the spare out leaves it null, so a second CREATE in the same segment has to allocate
  // here, under the lock. The nothrow form turns a shortage into a null pointer and not an
  // exception.
  if (!fresh) fresh.reset(new (std::nothrow) SMB2FileData);
  if (!fresh) {
    *reason = PKT_TABLE_FULL;  // memory short: refused as for a full table
    return -1;
  }
  *fresh = SMB2FileData{};
  // From here until push_back nothing owns the record, so an early return put between them would
  // leak it.
  SMB2FileData* r = fresh.release();
  r->peers = Peers(c);
  r->create_message_id = c.head.message_id;
  r->tree_id = c.head.tree_id;
  r->session_id = c.head.session_id;
  // Starts as DIR_UPLOAD whatever the open asked for. ProcessSMB2ReadAndX_Request takes
  // DIR_DOWNLOAD with offset 0 as a sign of a pending head read; starting that way would make it
  // ignore a first read at another offset.
  InitSMBTransfer(&r->t, name, kSMBStringUnicode, DIR_UPLOAD, GetCurrentSecTime());
  // Appending keeps the creation order in which Find searches.
  c.table.records.push_back(r);
  return 0;
}

// Unlinks the record and hands its ownership to this thread's dead list, to be freed after the
// lock. The caller must not use rec afterwards.
void RemoveOneSMB2Data(SMB2Table& table, SMB2FileData* rec) {
  table.records.erase(rec);
  t_records.dead.bury(std::unique_ptr<SMB2FileData>(rec));
}

void AutoCleanOverTimeSMB2Info(SMB2Table& table) {
  int64_t now = GetCurrentSecTime();
  for (SMB2FileData* r = table.records.head(); r;) {
    // Fetched before the removal, which unlinks r and gives up its ownership.
    SMB2FileData* after = Records::next(r);
    if (IfSMBIdle(r->t, now)) RemoveOneSMB2Data(table, r);
    r = after;
  }
}

// A file id is matched only within its peers, tree and session, since another server or session
// may use an equal one.
SMB2FileData* FindSMB2FIDInfoPos(const SMB2Context& c, const unsigned char* file_id) {
  SMBPeers peers = Peers(c);
  return Find(c.table, [&](const SMB2FileData& r) {
    return SamePeers(r, peers) && r.tree_id == c.head.tree_id &&
           r.session_id == c.head.session_id &&
           CompareByte(r.file_id, file_id, kSMB2FileIdSize) == 0;
  });
}

// A read response carries no file id, so the message id stored by the request leads back to the
// record.
SMB2FileData* FindSMB2_ReadInfo_Pos(const SMB2Context& c, uint64_t read_message_id) {
  SMBPeers peers = Peers(c);
  return Find(c.table, [&](const SMB2FileData& r) {
    return SamePeers(r, peers) && r.tree_id == c.head.tree_id &&
           r.session_id == c.head.session_id && r.read_message_id == read_message_id;
  });
}

SMB2FileData* FindSMB2_AsyncReadInfo_Pos(const SMB2Context& c, uint64_t read_message_id) {
  // Message ids are unique within a session, so the tree is not needed.
  SMBPeers peers = Peers(c);
  return Find(c.table, [&](const SMB2FileData& r) {
    return SamePeers(r, peers) && r.session_id == c.head.session_id &&
           r.read_message_id == read_message_id;
  });
}

// Takes no lock and deletes directly, without t_records, so the caller must see to it that no
// other thread is using the table.
void SMB2Table::Clear() {
  while (SMB2FileData* r = records.head()) {
    records.erase(r);
    delete r;
  }
}

SMB2Table::~SMB2Table() { Clear(); }

// Copies the SMB2Transfer part of each record under a shared lock, so the result stays valid when
// handlers later change or free the records.
std::vector<SMB2Transfer> SMB2Table::Snapshot() {
  std::shared_lock<std::shared_mutex> guard(lock);
  std::vector<SMB2Transfer> out;
  for (const SMB2FileData* r = records.head(); r; r = Records::next(r))
    out.push_back(static_cast<const SMB2Transfer&>(*r));
  return out;
}
