/*
 * Tracks SFT connections and file transfers per thread and decides which messages to block.
 * Inspect feeds a payload to the framing, which calls a Judge back; Judge sends whole messages to
 * SFT_ProcessCmd and pieces of chunk data to JudgeChunkData. A transfer request is judged by name
 * and, if it is to be followed, gets a record under its MID and FID; data and end messages find
 * that record, and the end removes it. Reason and verdict pass down as pointers and are left alone
 * unless there is something to report.
 */
#include "sft_check.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "analyser.h"
#include "event_log.h"
#include "fileformat_check.h"
#include "kernel_to_usr.h"
#include "rules_check_uk.h"
#include "system_k.h"
#include "system_uk.h"
#include "tcp_stream.h"
#include "zel_codes.h"

namespace {

// The four bytes are copied as they lie, with no byte swap; b starts zeroed, so a byte IPConvert1
// leaves alone reads as 0.
uint32_t ParseAddr(const char* text) {
  unsigned char b[4] = {};
  IPConvert1(text, b);
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

int64_t Now() { return GetCurrentSecTime(); }

uint32_t FirstSeen(const SFTEndpointList& list) {
  for (int i = 0; i < list.count; ++i)
    if (list.entries[i].seen) return list.entries[i].addr4;
  return 0;
}

// Shared by all instances, so a number taken at construction or Reset has not been used before;
// the first one is 1.
std::atomic<uint64_t> g_owners{0};

void LogFile(uint32_t first, uint32_t second, const char* name, int name_len, int action,
             int direction, int file_reason) {
  WriteFileTransLog(&first, &second, reinterpret_cast<const unsigned char*>(name), name_len, 1,
                    action, direction, file_reason, FILE_PROTO_SFT);
}

// A judgement of a tracked file: its decision, and its entry with the hash
// so far (which the file's end entry completes).
void Apply(SFTFileData& rec, const TransferJudgement& j, int* reason, Verdict* verdict) {
  // Reason and verdict are overwritten only when the judgement has one, so a second Apply that
  // brings no decision cannot undo an earlier block.
  if (j.packet_reason != kReasonKept) *reason = j.packet_reason;
  if (j.verdict != Verdict::NoDecision) *verdict = j.verdict;
  if (j.log != FileLogEntry::None)
    WriteFileTransLog(&rec.first_addr, &rec.second_addr,
                      reinterpret_cast<const unsigned char*>(rec.file_name), rec.name_len,
                      rec.code_type, j.log_action(), rec.direction, j.file_reason, FILE_PROTO_SFT,
                      &rec.judge.hash);
  if (j.end_entry)
    WriteFileEndLog(&rec.first_addr, &rec.second_addr,
                    reinterpret_cast<const unsigned char*>(rec.file_name), rec.name_len,
                    rec.code_type, rec.direction, FILE_PROTO_SFT, rec.judge.hash);
}

}  // namespace

// One entry point's reading: what the framing finds, judged on the calling
// thread's records.
class Sft::Judge final : public SftReader {
 public:
  // Lives for one Read call; the addresses are those of the packet being read, which the handlers
  // use for endpoints and log entries.
  Judge(Sft& sft, uint32_t saddr, uint32_t daddr) : sft_(sft), saddr_(saddr), daddr_(daddr) {}

  // Any command keeps a known connection from ageing; an unknown MID creates nothing.
  void Began(const SFTHead& head) override {
    if (SFTConnInfo* conn = sft_.SFT_FindConInfo_ByMID(head.mid)) conn->last_activity = Now();
  }
  Inspection Message(const SFTHead& head, const unsigned char* body, uint32_t len) override {
    Inspection r;
    sft_.SFT_ProcessCmd(body, len, saddr_, daddr_, head, &r.reason, &r.verdict);
    return r;
  }
  Inspection Data(const SftChunk& chunk, const unsigned char* data, uint32_t len) override {
    // With offset 0xFFFFFFFFFFFFFFF0 and at 0x20 the sum would wrap to 0x10; the test yields
    // UINT64_MAX instead.
    Inspection r;
    // A chunk claiming an offset near 2^64 must not wrap its later pieces
    // into the file's head: they stay where the whole chunk would be read.
    const uint64_t at = chunk.offset > UINT64_MAX - chunk.at ? UINT64_MAX : chunk.offset + chunk.at;
    sft_.JudgeChunkData(chunk.head.mid, chunk.fid, at, data, len, chunk.ends, &r.reason, &r.verdict);
    return r;
  }

 private:
  Sft& sft_;
  uint32_t saddr_, daddr_;
};

Sft::Sft() : owner_(g_owners.fetch_add(1, std::memory_order_relaxed) + 1) {}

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
  // Each side has its own framing, so a message cut between segments goes on where that side left
  // off. Without connection state the payload is read on its own by Check.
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

std::unique_ptr<ThreadState> Sft::NewThreadState() const {
  return std::make_unique<SftTracker>();
}

// Every thread drops this analyser's records on its next use.
void Sft::Reset() { owner_.store(g_owners.fetch_add(1, std::memory_order_relaxed) + 1); }

SftTracker& Sft::Tracker() const {
  SftTracker* t = ThreadStateOf<SftTracker>(*this);
  // Own gets the current number before a record is handed out, which is how a Reset made on one
  // thread reaches the records of another.
  t->Own(owner_.load(std::memory_order_relaxed), totals_);
  return *t;
}

int Sft::TrackedTransfers() const {
  return static_cast<int>(totals_->files.load(std::memory_order_relaxed));
}

// ---- Entry points ----------------------------------------------------------------------

Verdict Sft::Check(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                   int* reason) {
  // A framing of its own and last = true: nothing carries over to a later call. The caller's
  // reason is set only on a block.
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
  // Asks the calling thread's records only, so the answer depends on the thread that read the
  // connection messages.
  return Tracker().Names(s4, d4, sport, dport);
}

// ---- Dispatch ----------------------------------------------------------------------------

int Sft::SFT_ProcessCmd(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                        const SFTHead& head, int* reason, Verdict* verdict) {
  // The commands and sub-commands read here and in the handlers below match those SFT_BodyKind
  // names; change them together. Command 8 covers a body passed whole, and Judge::Data one passed
  // in pieces; both end in JudgeChunkData.
  switch (head.cmd) {
    case 0:
    case 1:
      return SFT_ProcessCmd_Con(body, len, saddr, daddr, head);
    case 4:
      return SFT_ProcessCmd_Upload(body, len, saddr, daddr, head, reason, verdict);
    case 5:
      return SFT_ProcessCmd_Upload_ACK(body, len, head, reason, verdict);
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

int Sft::SFT_ProcessCmd_Upload_ACK(const unsigned char* body, uint32_t len, const SFTHead& head,
                                   int* reason, Verdict* verdict) {
  if (head.sub_cmd != 82 && head.sub_cmd != 83) return 0;
  return SFT_ProcessCmd_UpDownload_Succ(body, len, head, reason, verdict);
}

int Sft::SFT_ProcessCmd_Download(const unsigned char* body, uint32_t len, uint32_t saddr,
                                 uint32_t daddr, const SFTHead& head, int* reason,
                                 Verdict* verdict) {
  if (head.sub_cmd == 0)
    return SFT_ProcessCmd_UpDownload_Init(body, len, saddr, daddr, head, DIR_DOWNLOAD, reason,
                                          verdict);
  if (head.sub_cmd == 98) return SFT_ProcessCmd_UpDownload_Succ(body, len, head, reason, verdict);
  return 0;
}

// ---- Connections -----------------------------------------------------------------------------

int Sft::SFT_ProcessCmd_Conn_IPInfo_Req(const unsigned char* body, uint32_t len, uint32_t saddr,
                                        uint32_t daddr, const SFTHead& head) {
  SFTConnPacket pkt;
  if (SFT_AnalyseConnPacket(body, len, &pkt) != 0) return 0;
  // A new request under a known MID starts afresh: the old connection and its files go first, so
  // no earlier transfer or refusal is found for the new one. This happens even when the body is
  // cut short, as the parser then still returns 0.
  SFT_RemoveOneConnInfoByMID(head.mid);
  SFT_RemoveFileInfoByMID(head.mid);
  SFTConnInfo* rec = SFT_AddOneConnInfo(head.mid);
  if (!rec) return 0;
  Tracker().StoreEndpoints(rec, rec->requester, pkt, saddr, daddr);
  return 0;
}

int Sft::SFT_ProcessCmd_Conn_VerifyConn_Ack(const unsigned char* body, uint32_t len,
                                            uint32_t saddr, uint32_t daddr, const SFTHead& head) {
  SFTConnPacket pkt;
  if (SFT_AnalyseConnPacket(body, len, &pkt) != 0) return 0;
  SFTConnInfo* rec = SFT_FindConInfo_ByMID(head.mid);
  // An acknowledgement only completes a connection whose request was seen; alone it creates no
  // record.
  if (!rec) return 0;
  Tracker().StoreEndpoints(rec, rec->peer, pkt, saddr, daddr);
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
  return Tracker().FindConn(mid);
}

SFTConnInfo* Sft::SFT_AddOneConnInfo(const unsigned char* mid) {
  return Tracker().AddConn(mid, Now());
}

int Sft::SFT_RemoveOneConnInfoByMID(const unsigned char* mid) {
  Tracker().RemoveConn(mid);
  return 0;
}

int Sft::SFT_AutoCleanOverTimeConnInfo() {
  Tracker().SweepConns(Now());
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
  // A request repeated for a tracked transfer is not judged or logged again: it is blocked if the
  // file was refused and otherwise passes, so a retransmission adds no second record.
  if (SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(head.mid, pkt.fid)) {
    rec->last_activity = Now();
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

  // The packet's addresses serve only when the connection is unknown. Once a record exists, its
  // peer comes first and its requester second, whichever side sent this request; a list with no
  // entry seen gives 0.
  uint32_t first = saddr, second = daddr;
  if (const SFTConnInfo* conn = SFT_FindConInfo_ByMID(head.mid)) {
    first = FirstSeen(conn->peer);
    second = FirstSeen(conn->requester);
  }
  // Held to the end of the function, because FileRulesView points into the rules.
  RuleStoreReader rules;
  TransferJudgement j = JudgeTransferName(nullptr, kSftTransfer, FileRulesView{rules->g_FileRulesInfos, rules->g_nFileRulesCnt, &rules->g_OtherMonitorParam}, ext,
                                          nullptr, reinterpret_cast<const unsigned char*>(&first),
                                          reinterpret_cast<const unsigned char*>(&second),
                                          direction);
  // Three outcomes: a block leaves no record, a judgement to track adds one so that the data can
  // be judged, and anything else passes untracked.
  if (j.verdict == Verdict::Block) {
    *reason = j.packet_reason;
    *verdict = Verdict::Block;
  } else if (j.track) {
    SFTFileData* rec = SFT_AddOneFileData(head, pkt, ext, ext_len, direction, reason);
    if (rec) {
      rec->first_addr = first;
      rec->second_addr = second;
    } else {
      // Without room the data could not be judged, so the transfer is blocked. Replacing j makes
      // the log entry below tell this outcome; the reason was set to PKT_TABLE_FULL by
      // SFT_AddOneFileData.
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
  // The claimed chunk length may exceed what the body holds; the body is
  // all there is of the chunk.
  JudgeChunkData(head.mid, pkt.fid, pkt.offset, pkt.data, std::min(pkt.chunk_len, pkt.data_len),
                 true, reason, verdict);
  return 0;
}

// Two judgements may run in one call. The data are judged first, as each piece arrives; at the end
// of a chunk a head shorter than kFileHeadBytes is judged as it stands, and head_short remembers
// that. If chunk one leaves the head short, chunk two clears head_examined so that the longer head
// is judged again; once the head is full the clearing stops.
void Sft::JudgeChunkData(const unsigned char* mid, const unsigned char* fid, uint64_t offset,
                         const unsigned char* data, uint32_t len, bool chunk_ends, int* reason,
                         Verdict* verdict) {
  SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(mid, fid);
  // Data of an untracked transfer leave the verdict as it was.
  if (!rec) return;
  rec->last_activity = Now();
  RuleStoreReader rules;
  const OtherMonitorParam& param = rules->g_OtherMonitorParam;
  TransferState& t = rec->judge;
  // A head judged short is judged again once later data lengthen it.
  if (rec->head_short && t.head_len < kFileHeadBytes) t.head_examined = 0;
  TransferJudgement j = JudgeTransferData(t, kSftTransfer, param, rec->ext, offset, data, len);
  Apply(*rec, j, reason, verdict);
  // A decision is final for this call, and a piece that does not end its chunk waits for more
  // data.
  if (j.verdict != Verdict::NoDecision || !chunk_ends) return;
  // The chunk is whole: it may be all the file has, so a head still short
  // is judged on what came before the chunk reaches the receiver.
  j = JudgeTransferShortHead(t, kSftTransfer, param, rec->ext);
  // Set only if a head was examined; otherwise head_short keeps its earlier value.
  if (t.head_examined) rec->head_short = t.head_len < kFileHeadBytes;
  Apply(*rec, j, reason, verdict);
}

// The file's end: a head still short is judged, a passed file gets its end
// entry (hash and size), and the record goes.
int Sft::SFT_ProcessCmd_UpDownload_Succ(const unsigned char* body, uint32_t len,
                                        const SFTHead& head, int* reason, Verdict* verdict) {
  SFTUpDownPacket pkt;
  if (SFT_AnalyseUpDownPacket(body, len, &pkt) != 0) {
    Malformed();
    return 0;
  }
  SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(head.mid, pkt.fid);
  if (!rec) return 0;
  RuleStoreReader rules;
  TransferJudgement j =
      JudgeTransferEnd(rec->judge, kSftTransfer, rules->g_OtherMonitorParam, rec->ext);
  // Must come before the removal, since Apply takes the name, addresses and hash from rec, which
  // is not to be used afterwards.
  Apply(*rec, j, reason, verdict);
  SFT_RemoveFileInfoByNode(rec);
  return 0;
}

SFTFileData* Sft::SFT_FindFileInfos_ByMIDFID(const unsigned char* mid,
                                             const unsigned char* fid) const {
  return Tracker().FindFile(mid, fid);
}

SFTFileData* Sft::SFT_AddOneFileData(const SFTHead& head, const SFTUpDownPacket& body,
                                     const char* ext, int ext_len, int direction, int* reason) {
  int64_t now = Now();
  SFTFileData* rec = Tracker().AddFile(head.mid, body.fid, now);
  if (!rec) {
    if (reason) *reason = PKT_TABLE_FULL;
    return nullptr;
  }
  rec->direction = direction;
  // Longer names keep their first bytes; the log shows them as cut.
  rec->name_len = std::min(body.name_len, kSftRecordNameMax);
  std::memcpy(rec->file_name, body.name, static_cast<size_t>(rec->name_len));
  // The clamp matters for a negative length, which would turn into a huge size_t.
  if (ext) std::memcpy(rec->ext, ext, static_cast<size_t>(std::clamp(ext_len, 0, kSftExtMax)));
  return rec;
}

int Sft::SFT_RemoveFileInfoByMID(const unsigned char* mid) {
  Tracker().RemoveFilesOf(mid);
  return 0;
}

int Sft::SFT_RemoveOneFileDataByMIDFID(const unsigned char* mid, const unsigned char* fid) {
  SFTFileData* rec = SFT_FindFileInfos_ByMIDFID(mid, fid);
  if (!rec) return -1;
  Tracker().RemoveFile(rec);
  return 0;
}

int Sft::SFT_RemoveFileInfoByNode(SFTFileData* rec) {
  // Removed only if rec is the record its own MID and FID lead to; the ids are read first, so rec
  // must still be live. Any other pointer gives -1 and removes nothing.
  if (!rec || SFT_FindFileInfos_ByMIDFID(rec->mid, rec->fid) != rec) return -1;
  Tracker().RemoveFile(rec);
  return 0;
}

int Sft::SFT_AutoCleanOverTimeFileInfo() {
  Tracker().SweepFiles(Now());
  return 0;
}

// ---- The analyser table's instance ----------------------------------------------------------

Sft& SftAnalyser() {
  // Built on the first call, once even if threads race for it, and the same instance from then on.
  static Sft analyser;
  return analyser;
}


