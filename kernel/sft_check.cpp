#include "sft_check.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "analyser.h"
#include "fileformat_check.h"
#include "kernel_to_usr.h"
#include "rules_check_uk.h"
#include "system_k.h"
#include "system_uk.h"
#include "zel_codes.h"

int g_nSFTConnInfoCnt = 0;
int g_nSFTFileDataCnt = 0;

namespace {

constexpr int kIndexBits = 15;

using ConnOrder = TrackList<SFTConnInfo, &SFTConnInfo::order>;
using ConnLru = TrackList<SFTConnInfo, &SFTConnInfo::lru>;
using ConnByMid = TrackIndex<SFTConnInfo, &SFTConnInfo::by_mid, kIndexBits>;
using EndpointIndex = TrackIndex<SFTConnEndpoint, &SFTConnEndpoint::by_endpoint, kIndexBits + 1>;
using FileOrder = TrackList<SFTFileData, &SFTFileData::order>;
using FileLru = TrackList<SFTFileData, &SFTFileData::lru>;
using FileByKey = TrackIndex<SFTFileData, &SFTFileData::by_key, kIndexBits>;
using FileByMid = TrackIndex<SFTFileData, &SFTFileData::by_mid, kIndexBits>;

struct SftTables {
  // Lookups that only read (the naming of unnamed TCP packets) share it.
  std::shared_mutex lock;
  ConnOrder conn_order;
  ConnLru conn_lru;
  ConnByMid conn_by_mid;
  EndpointIndex endpoints;
  bool conn_unordered = false;
  FileOrder file_order;
  FileLru file_lru;
  FileByKey file_by_key;
  FileByMid file_by_mid;
  bool file_unordered = false;
};

// The SFT analyser owns its tables and counters; the entry points of
// sft_check.h work on the analyser table's instance.
class Sft final : public Analyser {
 public:
  const char* Name() const override { return "SFT/TCP"; }
  std::span<const uint16_t> Ports() const override {
    static constexpr uint16_t kPorts[] = {1218};
    return kPorts;
  }
  int32_t TerminalInfo::*CustomPort() const override { return &TerminalInfo::sft_port; }
  bool Follows(const Flow& f) const override {
    return SFT_CheckIfSFTConnProtocol(f.saddr_text, f.daddr_text, f.sport, f.dport) == 0;
  }
  bool ProbesContent(const unsigned char* p, uint32_t len) const override {
    SFTHead head;
    return p && SFT_AnalyseHead(p, len, &head) == 0;
  }
  Inspection Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                     const RuleStore&) override {
    Inspection r;
    r.verdict = VerdictOfCode(CheckSFTProtocol(payload, len, f.saddr, f.daddr, &r.reason));
    return r;
  }
  void Reset() override { UnInitSFT(); }

  SftTables tables;
  std::atomic<uint64_t> malformed{0};
};

Sft& TheSft() {
  static Sft analyser;
  return analyser;
}

SftTables& Tables() { return TheSft().tables; }


// Allocation before the table lock, release after it (see ftp_check).
thread_local SpareRecords<SFTConnInfo> t_conn;
thread_local SpareRecords<SFTFileData> t_file;

class EntryLock : public TableEntryLock<SFTConnInfo, SFTFileData> {
 public:
  explicit EntryLock(bool prepare) : TableEntryLock(Tables().lock, prepare, t_conn, t_file) {}
};

uint32_t Word(const unsigned char* b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}
uint32_t MidBucket(const unsigned char* mid) { return ConnByMid::bucket_of(Word(mid)); }
uint32_t KeyBucket(const unsigned char* mid, const unsigned char* fid) {
  return FileByKey::bucket_of(static_cast<uint64_t>(Word(mid)) << 32 | Word(fid));
}
uint32_t EndpointBucket(uint32_t addr4, uint16_t port) {
  return EndpointIndex::bucket_of(static_cast<uint64_t>(addr4) << 16 | port);
}

uint32_t ParseAddr(const char* text) {
  unsigned char b[4] = {};
  IPConvert1(text, b);
  return Word(b);
}

int64_t Now() { return GetCurrentSecTime(); }
int64_t ConnTime(const SFTConnInfo* r) { return r->last_activity; }
int64_t FileTime(const SFTFileData* r) { return r->last_activity; }

void TouchConn(SFTConnInfo* rec) {
  SftTables& t = Tables();
  int64_t now = Now();
  rec->last_activity = now;
  TouchRecord(t.conn_lru, t.conn_unordered, rec, now, ConnTime);
}

void TouchFile(SFTFileData* rec) {
  SftTables& t = Tables();
  int64_t now = Now();
  rec->last_activity = now;
  TouchRecord(t.file_lru, t.file_unordered, rec, now, FileTime);
}

void UnindexEndpoints(SFTEndpointList& list) {
  for (int i = 0; i < list.count; ++i) Tables().endpoints.erase(list.entries[i].bucket, &list.entries[i]);
  list.count = 0;
}

// Stores the endpoints of a request or acknowledgement, marking those that
// are one end of the packet that carried them.
void StoreEndpoints(SFTConnInfo* rec, SFTEndpointList& list, const SFTConnPacket& pkt,
                    uint32_t saddr, uint32_t daddr) {
  UnindexEndpoints(list);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(&saddr);
  const unsigned char* d = reinterpret_cast<const unsigned char*>(&daddr);
  for (int i = 0; i < pkt.count; ++i) {
    SFTConnEndpoint& e = list.entries[i];
    e = SFTConnEndpoint{};
    std::memcpy(e.addr, pkt.endpoints[i].addr, sizeof e.addr);
    e.port = pkt.endpoints[i].port;
    e.seen = IfIPMatch2(e.addr, s) || IfIPMatch2(e.addr, d) ? 1 : 0;
    e.owner = rec;
    e.addr4 = ParseAddr(e.addr);
    e.bucket = EndpointBucket(e.addr4, e.port);
    Tables().endpoints.insert(e.bucket, &e);
  }
  list.count = pkt.count;
}

void UnlinkConn(SFTConnInfo* rec) {
  SftTables& t = Tables();
  UnindexEndpoints(rec->peer);
  UnindexEndpoints(rec->requester);
  t.conn_order.erase(rec);
  t.conn_lru.erase(rec);
  t.conn_by_mid.erase(rec->mid_bucket, rec);
  g_nSFTConnInfoCnt = t.conn_order.count();
  t_conn.dead.bury(std::unique_ptr<SFTConnInfo>(rec));
}

void UnlinkFile(SFTFileData* rec) {
  SftTables& t = Tables();
  t.file_order.erase(rec);
  t.file_lru.erase(rec);
  t.file_by_key.erase(rec->key_bucket, rec);
  t.file_by_mid.erase(rec->mid_bucket, rec);
  g_nSFTFileDataCnt = t.file_order.count();
  t_file.dead.bury(std::unique_ptr<SFTFileData>(rec));
}

uint32_t FirstSeen(const SFTEndpointList& list) {
  for (int i = 0; i < list.count; ++i)
    if (list.entries[i].seen) return list.entries[i].addr4;
  return 0;
}

bool InList(const SFTEndpointList& list, uint32_t addr4, uint16_t port) {
  for (int i = 0; i < list.count; ++i)
    if (list.entries[i].addr4 == addr4 && list.entries[i].port == port) return true;
  return false;
}

const SFTEndpointList& OtherSide(const SFTConnEndpoint* e) {
  const SFTConnInfo* c = e->owner;
  bool is_peer = e >= c->peer.entries && e < c->peer.entries + kSftMaxEndpoints;
  return is_peer ? c->requester : c->peer;
}

void LogFile(uint32_t first, uint32_t second, const char* name, int name_len, int action,
             int direction, int file_reason) {
  WriteFileTransLog(&first, &second, reinterpret_cast<const unsigned char*>(name), name_len, 1,
                    action, direction, file_reason, FILE_PROTO_SFT);
}

}  // namespace

std::unique_lock<std::shared_mutex> SftTableLock() {
  return std::unique_lock<std::shared_mutex>(Tables().lock);
}

int SftTrackedTransfers() {
  std::shared_lock<std::shared_mutex> guard(Tables().lock);
  return g_nSFTFileDataCnt;
}
SFTConnInfo* SftConnListHead() { return Tables().conn_order.head(); }
SFTFileData* SftFileListHead() { return Tables().file_order.head(); }
uint64_t SftMalformedCount() { return TheSft().malformed.load(std::memory_order_relaxed); }

// ---- Entry points ----------------------------------------------------------------------

int CheckSFTProtocol(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                     int* reason) {
  if (!payload || len == 0) return -1;
  int dummy = 0;
  if (!reason) reason = &dummy;
  EntryLock guard(true);
  int result = -1;
  uint64_t start = 0;
  SFTHead head;
  while (start < len && SFT_AnalyseHead(payload + start, len - static_cast<uint32_t>(start), &head) == 0) {
    guard.Refill();
    if (SFTConnInfo* conn = SFT_FindConInfo_ByMID(head.mid)) TouchConn(conn);
    uint32_t body_off = static_cast<uint32_t>(start) + kSftHeaderSize;
    SFT_ProcessCmd(payload + body_off, len - body_off, saddr, daddr, head, reason, &result);
    if (result == 1) return 1;
    start += kSftHeaderSize + static_cast<uint64_t>(head.body_len);
  }
  return result;
}

int SFT_CheckIfSFTConnProtocol(const char* saddr_text, const char* daddr_text, uint16_t sport,
                               uint16_t dport) {
  if (!saddr_text || !daddr_text) return -1;
  std::shared_lock<std::shared_mutex> guard(Tables().lock);
  const EndpointIndex& index = Tables().endpoints;
  uint32_t s4 = ParseAddr(saddr_text), d4 = ParseAddr(daddr_text);
  // Walk the two buckets side by side and search from the shorter one: a
  // busy server endpoint may sit in thousands of connections, its client's
  // endpoint in one.
  const SFTConnEndpoint* a = index.first(EndpointBucket(s4, sport));
  const SFTConnEndpoint* b = index.first(EndpointBucket(d4, dport));
  const SFTConnEndpoint* pa = a;
  const SFTConnEndpoint* pb = b;
  while (pa && pb) {
    pa = EndpointIndex::next(pa);
    pb = EndpointIndex::next(pb);
  }
  bool from_source = pa == nullptr;
  uint32_t mine4 = from_source ? s4 : d4, other4 = from_source ? d4 : s4;
  uint16_t mine_port = from_source ? sport : dport, other_port = from_source ? dport : sport;
  for (const SFTConnEndpoint* e = from_source ? a : b; e; e = EndpointIndex::next(e)) {
    if (e->addr4 == mine4 && e->port == mine_port && InList(OtherSide(e), other4, other_port))
      return 0;
  }
  return -1;
}


int UnInitSFT() {
  EntryLock guard(false);
  SftTables& t = Tables();
  while (t.file_order.head()) UnlinkFile(t.file_order.head());
  while (t.conn_order.head()) UnlinkConn(t.conn_order.head());
  t.conn_unordered = t.file_unordered = false;
  return 0;
}

// ---- Dispatch ----------------------------------------------------------------------------

int SFT_ProcessCmd(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                   const SFTHead& head, int* reason, int* result) {
  switch (head.cmd) {
    case 0:
    case 1:
      return SFT_ProcessCmd_Con(body, len, saddr, daddr, head, reason, result);
    case 4:
      return SFT_ProcessCmd_Upload(body, len, saddr, daddr, head, reason, result);
    case 5:
      return SFT_ProcessCmd_Upload_ACK(body, len, head);
    case 6:
      return SFT_ProcessCmd_Download(body, len, saddr, daddr, head, reason, result);
    case 8:
      return SFT_ProcessCmd_Data(body, len, head, reason, result);
    default:
      return 0;
  }
}

int SFT_ProcessCmd_Con(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                       const SFTHead& head, int*, int*) {
  switch (head.sub_cmd) {
    case 4:
      return SFT_ProcessCmd_Conn_IPInfo_Req(body, len, saddr, daddr, head);
    case 9:
      return SFT_ProcessCmd_Conn_VerifyConn_Ack(body, len, saddr, daddr, head);
    case 11:
      return SFT_ProcessCmd_DisConn_Req(head);
    default:
      return 0;
  }
}

int SFT_ProcessCmd_Upload(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                          const SFTHead& head, int* reason, int* result) {
  if (head.sub_cmd != 0) return 0;
  return SFT_ProcessCmd_UpDownload_Init(body, len, saddr, daddr, head, DIR_UPLOAD, reason, result);
}

int SFT_ProcessCmd_Upload_ACK(const unsigned char* body, uint32_t len, const SFTHead& head) {
  if (head.sub_cmd != 82 && head.sub_cmd != 83) return 0;
  return SFT_ProcessCmd_UpDownload_Succ(body, len, head);
}

int SFT_ProcessCmd_Download(const unsigned char* body, uint32_t len, uint32_t saddr,
                            uint32_t daddr, const SFTHead& head, int* reason, int* result) {
  if (head.sub_cmd == 0)
    return SFT_ProcessCmd_UpDownload_Init(body, len, saddr, daddr, head, DIR_DOWNLOAD, reason,
                                          result);
  if (head.sub_cmd == 98) return SFT_ProcessCmd_UpDownload_Succ(body, len, head);
  return 0;
}

// ---- Connections -----------------------------------------------------------------------------

int SFT_ProcessCmd_Conn_IPInfo_Req(const unsigned char* body, uint32_t len, uint32_t saddr,
                                   uint32_t daddr, const SFTHead& head) {
  SFTConnPacket pkt;
  if (SFT_AnalyseConnPacket(body, len, &pkt) != 0) return 0;
  SFT_RemoveOneConnInfoByMID(head.mid);
  SFT_RemoveFileInfoByMID(head.mid);
  SFTConnInfo* rec = SFT_AddOneConnInfo(head.mid);
  if (!rec) return 0;
  StoreEndpoints(rec, rec->requester, pkt, saddr, daddr);
  return 0;
}

int SFT_ProcessCmd_Conn_VerifyConn_Ack(const unsigned char* body, uint32_t len, uint32_t saddr,
                                       uint32_t daddr, const SFTHead& head) {
  SFTConnPacket pkt;
  if (SFT_AnalyseConnPacket(body, len, &pkt) != 0) return 0;
  SFTConnInfo* rec = SFT_FindConInfo_ByMID(head.mid);
  if (!rec) return 0;
  StoreEndpoints(rec, rec->peer, pkt, saddr, daddr);
  return 0;
}

int SFT_ProcessCmd_DisConn_Req(const SFTHead& head) {
  SFT_RemoveOneConnInfoByMID(head.mid);
  SFT_RemoveFileInfoByMID(head.mid);
  return 0;
}

int SFT_CheckIfIpPortInConn(const char* addr_text, uint16_t port, int count,
                            const SFTConnEndpoint* entries) {
  if (!addr_text || !entries) return -1;
  for (int i = 0; i < std::min(count, kSftMaxEndpoints); ++i) {
    if (entries[i].port == port && IfIPMatch3(entries[i].addr, addr_text)) return i;
  }
  return -1;
}

SFTConnInfo* SFT_FindConInfo_ByMID(const unsigned char* mid) {
  if (!mid) return nullptr;
  const ConnByMid& index = Tables().conn_by_mid;
  for (SFTConnInfo* r = index.first(MidBucket(mid)); r; r = ConnByMid::next(r))
    if (std::memcmp(r->mid, mid, 4) == 0) return r;
  return nullptr;
}

SFTConnInfo* SFT_AddOneConnInfo(const unsigned char* mid) {
  if (!mid) return nullptr;
  SFT_AutoCleanOverTimeConnInfo();
  SftTables& t = Tables();
  if (t.conn_order.count() > kSftMaxRecords - 1) return nullptr;
  SFTConnInfo* rec = t_conn.take();
  if (!rec) return nullptr;
  std::memcpy(rec->mid, mid, 4);
  int64_t now = Now();
  rec->last_activity = now;
  rec->mid_bucket = MidBucket(mid);
  t.conn_order.push_back(rec);
  TouchRecord(t.conn_lru, t.conn_unordered, rec, now, ConnTime);
  t.conn_by_mid.insert(rec->mid_bucket, rec);
  g_nSFTConnInfoCnt = t.conn_order.count();
  return rec;
}

int SFT_RemoveOneConnInfoByMID(const unsigned char* mid) {
  while (SFTConnInfo* rec = SFT_FindConInfo_ByMID(mid)) UnlinkConn(rec);
  return 0;
}

int SFT_AutoCleanOverTimeConnInfo() {
  SftTables& t = Tables();
  SweepStale<ConnLru, SFTConnInfo>(t.conn_lru, t.conn_unordered, Now(), kSftConnStaleSeconds,
                                   ConnTime, [](SFTConnInfo* r) { UnlinkConn(r); });
  return 0;
}

// ---- Transfers ----------------------------------------------------------------------------------

int SFT_ProcessCmd_UpDownload_Init(const unsigned char* body, uint32_t len, uint32_t saddr,
                                   uint32_t daddr, const SFTHead& head, int direction,
                                   int* reason, int* result) {
  SFTUpDownPacket pkt;
  if (SFT_AnalyseUpDownPacket(body, len, &pkt) != 0) {
    TheSft().malformed.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(head.mid, pkt.fid)) {
    TouchFile(rec);
    if (rec->judge.refused) {
      *reason = PKT_ALREADY_REFUSED;
      *result = 1;
    }
    return 0;
  }
  char ext[kSftExtMax + 1];
  int ext_len = 0;
  // The type is judged on the whole name, not on the part that is kept.
  SFT_Parse_FileExtName(pkt.full_name, static_cast<int>(std::min<uint32_t>(pkt.full_name_len, 0x7fffffff)),
                        ext, &ext_len);

  uint32_t first = saddr, second = daddr;
  if (const SFTConnInfo* conn = SFT_FindConInfo_ByMID(head.mid)) {
    first = FirstSeen(conn->peer);
    second = FirstSeen(conn->requester);
  }
  RuleStoreReader rules;
  TransferJudgement j = JudgeTransferName(nullptr, kSftTransfer, AnalyserRules(*rules), ext,
                                          nullptr, reinterpret_cast<const unsigned char*>(&first),
                                          reinterpret_cast<const unsigned char*>(&second),
                                          direction);
  if (j.verdict == Verdict::Block) {
    *reason = j.packet_reason;
    *result = 1;
  } else if (j.track) {
    SFTFileData* rec = SFT_AddOneFileData(head, pkt, ext, ext_len, direction, reason);
    if (rec) {
      rec->first_addr = first;
      rec->second_addr = second;
    } else {
      j = JudgeTransferNoRoom();
      *result = 1;
    }
  }
  if (j.log != FileLogEntry::None)
    LogFile(first, second, pkt.name, pkt.name_len, j.log_action(), direction, j.file_reason);
  return 0;
}

int SFT_ProcessCmd_Data(const unsigned char* body, uint32_t len, const SFTHead& head, int* reason,
                        int* result) {
  SFTUpDownPacket pkt;
  if (SFT_AnalyseUpDownPacket(body, len, &pkt) != 0) {
    TheSft().malformed.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(head.mid, pkt.fid);
  if (!rec) return 0;
  TouchFile(rec);
  RuleStoreReader rules;
  // The claimed chunk length may exceed what this packet holds.
  uint32_t n = std::min(pkt.chunk_len, pkt.data_len);
  TransferJudgement j = JudgeTransferChunk(rec->judge, kSftTransfer, rules->g_OtherMonitorParam,
                                           rec->ext, pkt.data, n, pkt.offset == 0);
  if (j.packet_reason != kReasonKept) *reason = j.packet_reason;
  if (j.verdict != Verdict::NoDecision) *result = j.verdict == Verdict::Block ? 1 : 0;
  if (j.log != FileLogEntry::None)
    LogFile(rec->first_addr, rec->second_addr, rec->file_name, rec->name_len, j.log_action(),
            rec->direction, j.file_reason);
  if (j.finished) SFT_RemoveFileInfoByNode(rec);
  return 0;
}

int SFT_ProcessCmd_UpDownload_Succ(const unsigned char* body, uint32_t len, const SFTHead& head) {
  SFTUpDownPacket pkt;
  if (SFT_AnalyseUpDownPacket(body, len, &pkt) != 0) {
    TheSft().malformed.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  SFT_RemoveOneFileDataByMIDFID(head.mid, pkt.fid);
  return 0;
}

SFTFileData* SFT_FindFileInfos_ByMIDFID(const unsigned char* mid, const unsigned char* fid) {
  if (!mid || !fid) return nullptr;
  const FileByKey& index = Tables().file_by_key;
  for (SFTFileData* r = index.first(KeyBucket(mid, fid)); r; r = FileByKey::next(r))
    if (std::memcmp(r->mid, mid, 4) == 0 && std::memcmp(r->fid, fid, 4) == 0) return r;
  return nullptr;
}

SFTFileData* SFT_AddOneFileData(const SFTHead& head, const SFTUpDownPacket& body, const char* ext,
                                int ext_len, int direction, int* reason) {
  SFT_AutoCleanOverTimeFileInfo();
  SftTables& t = Tables();
  if (t.file_order.count() > kSftMaxRecords - 1) {
    if (reason) *reason = PKT_TABLE_FULL;
    return nullptr;
  }
  SFTFileData* rec = t_file.take();
  if (!rec) return nullptr;
  std::memcpy(rec->mid, head.mid, 4);
  std::memcpy(rec->fid, body.fid, 4);
  rec->direction = direction;
  // Longer names keep their first bytes; the log shows them as cut.
  rec->name_len = std::min(body.name_len, kSftRecordNameMax);
  std::memcpy(rec->file_name, body.name, static_cast<size_t>(rec->name_len));
  if (ext) std::memcpy(rec->ext, ext, static_cast<size_t>(std::clamp(ext_len, 0, kSftExtMax)));
  int64_t now = Now();
  rec->last_activity = now;
  rec->key_bucket = KeyBucket(rec->mid, rec->fid);
  rec->mid_bucket = MidBucket(rec->mid);
  t.file_order.push_back(rec);
  TouchRecord(t.file_lru, t.file_unordered, rec, now, FileTime);
  t.file_by_key.insert(rec->key_bucket, rec);
  t.file_by_mid.insert(rec->mid_bucket, rec);
  g_nSFTFileDataCnt = t.file_order.count();
  return rec;
}

int SFT_RemoveFileInfoByMID(const unsigned char* mid) {
  if (!mid) return 0;
  const FileByMid& index = Tables().file_by_mid;
  for (SFTFileData* r = index.first(MidBucket(mid)); r;) {
    SFTFileData* after = FileByMid::next(r);
    if (std::memcmp(r->mid, mid, 4) == 0) UnlinkFile(r);
    r = after;
  }
  return 0;
}

int SFT_RemoveOneFileDataByMIDFID(const unsigned char* mid, const unsigned char* fid) {
  SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(mid, fid);
  if (!rec) return -1;
  UnlinkFile(rec);
  return 0;
}

int SFT_RemoveFileInfoByNode(SFTFileData* rec) {
  if (!rec || !FileOrder::linked(rec)) return -1;
  UnlinkFile(rec);
  return 0;
}

int SFT_AutoCleanOverTimeFileInfo() {
  SftTables& t = Tables();
  SweepStale<FileLru, SFTFileData>(t.file_lru, t.file_unordered, Now(), kSftFileStaleSeconds,
                                   FileTime, [](SFTFileData* r) { UnlinkFile(r); });
  return 0;
}

Analyser& SftAnalyser() { return TheSft(); }
