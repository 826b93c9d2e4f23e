#include "sft_check.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>

#include "analyser.h"
#include "fileformat_check.h"
#include "kernel_to_usr.h"
#include "rules_check_uk.h"
#include "system_k.h"
#include "system_uk.h"
#include "zel_codes.h"

namespace {

using Buckets = TrackIndex<SFTConnInfo, &SFTConnInfo::by_mid, kSftIndexBits>;
using EndpointBuckets = TrackIndex<SFTConnEndpoint, &SFTConnEndpoint::by_endpoint, kSftIndexBits + 1>;

uint32_t Word(const unsigned char* b) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}
uint32_t MidBucket(const unsigned char* mid) { return Buckets::bucket_of(Word(mid)); }
uint32_t KeyBucket(const unsigned char* mid, const unsigned char* fid) {
  return Buckets::bucket_of(static_cast<uint64_t>(Word(mid)) << 32 | Word(fid));
}
uint32_t EndpointBucket(uint32_t addr4, uint16_t port) {
  return EndpointBuckets::bucket_of(static_cast<uint64_t>(addr4) << 16 | port);
}

uint32_t ParseAddr(const char* text) {
  unsigned char b[4] = {};
  IPConvert1(text, b);
  return Word(b);
}

int64_t Now() { return GetCurrentSecTime(); }
int64_t ConnTime(const SFTConnInfo* r) { return r->last_activity; }
int64_t FileTime(const SFTFileData* r) { return r->last_activity; }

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

class Sft::EntryLock : public TableEntryLock<SFTConnInfo, SFTFileData> {
 public:
  EntryLock(Sft& sft, bool prepare)
      : TableEntryLock(sft.lock_, prepare, sft.conn_spares_, sft.file_spares_) {}
};

// One entry point's reading: what the framing finds, judged under the table
// lock, taken once something is to be judged.
class Sft::Judge final : public SftReader {
 public:
  Judge(Sft& sft, uint32_t saddr, uint32_t daddr) : sft_(sft), saddr_(saddr), daddr_(daddr) {}

  void Began(const SFTHead& head) override {
    Lock().Refill();
    if (SFTConnInfo* conn = sft_.SFT_FindConInfo_ByMID(head.mid)) sft_.TouchConn(conn);
  }
  Inspection Message(const SFTHead& head, const unsigned char* body, uint32_t len) override {
    Lock();
    Inspection r;
    sft_.SFT_ProcessCmd(body, len, saddr_, daddr_, head, &r.reason, &r.verdict);
    return r;
  }
  Inspection Data(const SftChunk& chunk, const unsigned char* data, uint32_t len) override {
    Lock();
    Inspection r;
    sft_.JudgeChunkData(chunk.head.mid, chunk.fid, chunk.offset == 0 && chunk.at == 0, data, len,
                        &r.reason, &r.verdict);
    return r;
  }

 private:
  EntryLock& Lock() {
    if (!guard_) guard_.emplace(sft_, true);
    return *guard_;
  }

  Sft& sft_;
  uint32_t saddr_, daddr_;
  std::optional<EntryLock> guard_;
};

Sft::~Sft() { UnlinkAll(); }

std::span<const uint16_t> Sft::Ports() const {
  static constexpr uint16_t kPorts[] = {1218};
  return kPorts;
}

bool Sft::ProbesContent(const unsigned char* p, uint32_t len) const {
  SFTHead head;
  return p && SFT_AnalyseHead(p, len, &head) == 0;
}

Inspection Sft::Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                        const RuleStore&) {
  if (f.conn) {
    // The pipeline keeps the state this analyser made for the connection.
    SftFraming& framing = static_cast<SftConnection*>(f.conn)->Side(f.side);
    return Read(framing, payload, len, f.saddr, f.daddr, false);
  }
  Inspection r;
  r.verdict = Check(payload, len, f.saddr, f.daddr, &r.reason);
  return r;
}

std::unique_ptr<ConnectionState> Sft::NewConnectionState() const {
  return std::make_unique<SftConnection>();
}

void Sft::Reset() {
  EntryLock guard(*this, false);
  UnlinkAll();
}

void Sft::UnlinkAll() {
  while (file_order_.head()) UnlinkFile(file_order_.head());
  while (conn_order_.head()) UnlinkConn(conn_order_.head());
  conn_unordered_ = file_unordered_ = false;
}

void Sft::TouchConn(SFTConnInfo* rec) {
  int64_t now = Now();
  rec->last_activity = now;
  TouchRecord(conn_lru_, conn_unordered_, rec, now, ConnTime);
}

void Sft::TouchFile(SFTFileData* rec) {
  int64_t now = Now();
  rec->last_activity = now;
  TouchRecord(file_lru_, file_unordered_, rec, now, FileTime);
}

void Sft::UnindexEndpoints(SFTEndpointList& list) {
  for (int i = 0; i < list.count; ++i) endpoints_.erase(list.entries[i].bucket, &list.entries[i]);
  list.count = 0;
}

// Stores the endpoints of a request or acknowledgement, marking those that
// are one end of the packet that carried them.
void Sft::StoreEndpoints(SFTConnInfo* rec, SFTEndpointList& list, const SFTConnPacket& pkt,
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
    endpoints_.insert(e.bucket, &e);
  }
  list.count = pkt.count;
}

void Sft::UnlinkConn(SFTConnInfo* rec) {
  UnindexEndpoints(rec->peer);
  UnindexEndpoints(rec->requester);
  conn_order_.erase(rec);
  conn_lru_.erase(rec);
  conn_by_mid_.erase(rec->mid_bucket, rec);
  conn_spares_.dead.bury(std::unique_ptr<SFTConnInfo>(rec));
}

void Sft::UnlinkFile(SFTFileData* rec) {
  file_order_.erase(rec);
  file_lru_.erase(rec);
  file_by_key_.erase(rec->key_bucket, rec);
  file_by_mid_.erase(rec->mid_bucket, rec);
  file_spares_.dead.bury(std::unique_ptr<SFTFileData>(rec));
}

std::unique_lock<std::shared_mutex> Sft::TableLock() {
  return std::unique_lock<std::shared_mutex>(lock_);
}

int Sft::TrackedTransfers() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return FileCount();
}

// ---- Entry points ----------------------------------------------------------------------

Verdict Sft::Check(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                   int* reason) {
  SftFraming framing;
  Inspection r = Read(framing, payload, len, saddr, daddr, true);
  if (r.verdict == Verdict::Block && reason) *reason = r.reason;
  return r.verdict;
}

Inspection Sft::Read(SftFraming& framing, const unsigned char* payload, uint32_t len,
                     uint32_t saddr, uint32_t daddr, bool last) {
  if (!payload || len == 0) return Inspection{};
  Judge judge(*this, saddr, daddr);
  return framing.Feed(payload, len, judge, last);
}

bool Sft::IsSftConnection(const char* saddr_text, const char* daddr_text, uint16_t sport,
                          uint16_t dport) const {
  if (!saddr_text || !daddr_text) return false;
  return IsSftConnection(ParseAddr(saddr_text), ParseAddr(daddr_text), sport, dport);
}

bool Sft::IsSftConnection(uint32_t s4, uint32_t d4, uint16_t sport, uint16_t dport) const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  // Walk the two buckets side by side and search from the shorter one: a
  // busy server endpoint may sit in thousands of connections, its client's
  // endpoint in one.
  const SFTConnEndpoint* a = endpoints_.first(EndpointBucket(s4, sport));
  const SFTConnEndpoint* b = endpoints_.first(EndpointBucket(d4, dport));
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
      return true;
  }
  return false;
}

// ---- Dispatch ----------------------------------------------------------------------------

int Sft::SFT_ProcessCmd(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                        const SFTHead& head, int* reason, Verdict* verdict) {
  switch (head.cmd) {
    case 0:
    case 1:
      return SFT_ProcessCmd_Con(body, len, saddr, daddr, head);
    case 4:
      return SFT_ProcessCmd_Upload(body, len, saddr, daddr, head, reason, verdict);
    case 5:
      return SFT_ProcessCmd_Upload_ACK(body, len, head);
    case 6:
      return SFT_ProcessCmd_Download(body, len, saddr, daddr, head, reason, verdict);
    case 8:
      return SFT_ProcessCmd_Data(body, len, head, reason, verdict);
    default:
      return 0;
  }
}

int Sft::SFT_ProcessCmd_Con(const unsigned char* body, uint32_t len, uint32_t saddr,
                            uint32_t daddr, const SFTHead& head) {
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

int Sft::SFT_ProcessCmd_Upload(const unsigned char* body, uint32_t len, uint32_t saddr,
                               uint32_t daddr, const SFTHead& head, int* reason,
                               Verdict* verdict) {
  if (head.sub_cmd != 0) return 0;
  return SFT_ProcessCmd_UpDownload_Init(body, len, saddr, daddr, head, DIR_UPLOAD, reason,
                                        verdict);
}

int Sft::SFT_ProcessCmd_Upload_ACK(const unsigned char* body, uint32_t len, const SFTHead& head) {
  if (head.sub_cmd != 82 && head.sub_cmd != 83) return 0;
  return SFT_ProcessCmd_UpDownload_Succ(body, len, head);
}

int Sft::SFT_ProcessCmd_Download(const unsigned char* body, uint32_t len, uint32_t saddr,
                                 uint32_t daddr, const SFTHead& head, int* reason,
                                 Verdict* verdict) {
  if (head.sub_cmd == 0)
    return SFT_ProcessCmd_UpDownload_Init(body, len, saddr, daddr, head, DIR_DOWNLOAD, reason,
                                          verdict);
  if (head.sub_cmd == 98) return SFT_ProcessCmd_UpDownload_Succ(body, len, head);
  return 0;
}

// ---- Connections -----------------------------------------------------------------------------

int Sft::SFT_ProcessCmd_Conn_IPInfo_Req(const unsigned char* body, uint32_t len, uint32_t saddr,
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

int Sft::SFT_ProcessCmd_Conn_VerifyConn_Ack(const unsigned char* body, uint32_t len,
                                            uint32_t saddr, uint32_t daddr, const SFTHead& head) {
  SFTConnPacket pkt;
  if (SFT_AnalyseConnPacket(body, len, &pkt) != 0) return 0;
  SFTConnInfo* rec = SFT_FindConInfo_ByMID(head.mid);
  if (!rec) return 0;
  StoreEndpoints(rec, rec->peer, pkt, saddr, daddr);
  return 0;
}

int Sft::SFT_ProcessCmd_DisConn_Req(const SFTHead& head) {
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

SFTConnInfo* Sft::SFT_FindConInfo_ByMID(const unsigned char* mid) const {
  if (!mid) return nullptr;
  for (SFTConnInfo* r = conn_by_mid_.first(MidBucket(mid)); r; r = ConnByMid::next(r))
    if (std::memcmp(r->mid, mid, 4) == 0) return r;
  return nullptr;
}

SFTConnInfo* Sft::SFT_AddOneConnInfo(const unsigned char* mid) {
  if (!mid) return nullptr;
  SFT_AutoCleanOverTimeConnInfo();
  if (conn_order_.count() > kSftMaxRecords - 1) return nullptr;
  SFTConnInfo* rec = conn_spares_.take();
  if (!rec) return nullptr;
  std::memcpy(rec->mid, mid, 4);
  int64_t now = Now();
  rec->last_activity = now;
  rec->mid_bucket = MidBucket(mid);
  conn_order_.push_back(rec);
  TouchRecord(conn_lru_, conn_unordered_, rec, now, ConnTime);
  conn_by_mid_.insert(rec->mid_bucket, rec);
  return rec;
}

int Sft::SFT_RemoveOneConnInfoByMID(const unsigned char* mid) {
  while (SFTConnInfo* rec = SFT_FindConInfo_ByMID(mid)) UnlinkConn(rec);
  return 0;
}

int Sft::SFT_AutoCleanOverTimeConnInfo() {
  SweepStale<ConnLru, SFTConnInfo>(conn_lru_, conn_unordered_, Now(), kSftConnStaleSeconds,
                                   ConnTime, [this](SFTConnInfo* r) { UnlinkConn(r); });
  return 0;
}

// ---- Transfers ----------------------------------------------------------------------------------

int Sft::SFT_ProcessCmd_UpDownload_Init(const unsigned char* body, uint32_t len, uint32_t saddr,
                                        uint32_t daddr, const SFTHead& head, int direction,
                                        int* reason, Verdict* verdict) {
  SFTUpDownPacket pkt;
  if (SFT_AnalyseUpDownPacket(body, len, &pkt) != 0) {
    Malformed();
    return 0;
  }
  if (SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(head.mid, pkt.fid)) {
    TouchFile(rec);
    if (rec->judge.refused) {
      *reason = PKT_ALREADY_REFUSED;
      *verdict = Verdict::Block;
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
    *verdict = Verdict::Block;
  } else if (j.track) {
    SFTFileData* rec = SFT_AddOneFileData(head, pkt, ext, ext_len, direction, reason);
    if (rec) {
      rec->first_addr = first;
      rec->second_addr = second;
    } else {
      j = JudgeTransferNoRoom();
      *verdict = Verdict::Block;
    }
  }
  if (j.log != FileLogEntry::None)
    LogFile(first, second, pkt.name, pkt.name_len, j.log_action(), direction, j.file_reason);
  return 0;
}

int Sft::SFT_ProcessCmd_Data(const unsigned char* body, uint32_t len, const SFTHead& head,
                             int* reason, Verdict* verdict) {
  SFTUpDownPacket pkt;
  if (SFT_AnalyseUpDownPacket(body, len, &pkt) != 0) {
    Malformed();
    return 0;
  }
  // The claimed chunk length may exceed what the body holds.
  JudgeChunkData(head.mid, pkt.fid, pkt.offset == 0, pkt.data, std::min(pkt.chunk_len, pkt.data_len),
                 reason, verdict);
  return 0;
}

void Sft::JudgeChunkData(const unsigned char* mid, const unsigned char* fid, bool head_piece,
                         const unsigned char* data, uint32_t len, int* reason, Verdict* verdict) {
  SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(mid, fid);
  if (!rec) return;
  TouchFile(rec);
  RuleStoreReader rules;
  TransferJudgement j = JudgeTransferChunk(rec->judge, kSftTransfer, rules->g_OtherMonitorParam,
                                           rec->ext, data, len, head_piece);
  if (j.packet_reason != kReasonKept) *reason = j.packet_reason;
  if (j.verdict != Verdict::NoDecision) *verdict = j.verdict;
  if (j.log != FileLogEntry::None)
    LogFile(rec->first_addr, rec->second_addr, rec->file_name, rec->name_len, j.log_action(),
            rec->direction, j.file_reason);
  if (j.finished) SFT_RemoveFileInfoByNode(rec);
}

int Sft::SFT_ProcessCmd_UpDownload_Succ(const unsigned char* body, uint32_t len,
                                        const SFTHead& head) {
  SFTUpDownPacket pkt;
  if (SFT_AnalyseUpDownPacket(body, len, &pkt) != 0) {
    Malformed();
    return 0;
  }
  SFT_RemoveOneFileDataByMIDFID(head.mid, pkt.fid);
  return 0;
}

SFTFileData* Sft::SFT_FindFileInfos_ByMIDFID(const unsigned char* mid,
                                             const unsigned char* fid) const {
  if (!mid || !fid) return nullptr;
  for (SFTFileData* r = file_by_key_.first(KeyBucket(mid, fid)); r; r = FileByKey::next(r))
    if (std::memcmp(r->mid, mid, 4) == 0 && std::memcmp(r->fid, fid, 4) == 0) return r;
  return nullptr;
}

SFTFileData* Sft::SFT_AddOneFileData(const SFTHead& head, const SFTUpDownPacket& body,
                                     const char* ext, int ext_len, int direction, int* reason) {
  SFT_AutoCleanOverTimeFileInfo();
  if (file_order_.count() > kSftMaxRecords - 1) {
    if (reason) *reason = PKT_TABLE_FULL;
    return nullptr;
  }
  SFTFileData* rec = file_spares_.take();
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
  file_order_.push_back(rec);
  TouchRecord(file_lru_, file_unordered_, rec, now, FileTime);
  file_by_key_.insert(rec->key_bucket, rec);
  file_by_mid_.insert(rec->mid_bucket, rec);
  return rec;
}

int Sft::SFT_RemoveFileInfoByMID(const unsigned char* mid) {
  if (!mid) return 0;
  for (SFTFileData* r = file_by_mid_.first(MidBucket(mid)); r;) {
    SFTFileData* after = FileByMid::next(r);
    if (std::memcmp(r->mid, mid, 4) == 0) UnlinkFile(r);
    r = after;
  }
  return 0;
}

int Sft::SFT_RemoveOneFileDataByMIDFID(const unsigned char* mid, const unsigned char* fid) {
  SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(mid, fid);
  if (!rec) return -1;
  UnlinkFile(rec);
  return 0;
}

int Sft::SFT_RemoveFileInfoByNode(SFTFileData* rec) {
  if (!rec || !FileOrder::linked(rec)) return -1;
  UnlinkFile(rec);
  return 0;
}

int Sft::SFT_AutoCleanOverTimeFileInfo() {
  SweepStale<FileLru, SFTFileData>(file_lru_, file_unordered_, Now(), kSftFileStaleSeconds,
                                   FileTime, [this](SFTFileData* r) { UnlinkFile(r); });
  return 0;
}

// ---- The analyser table's instance ----------------------------------------------------------

Sft& SftAnalyser() {
  static Sft analyser;
  return analyser;
}


