// SFT analyser: connection and transfer tracking with file checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "analyser.h"
#include "sft_analyse.h"
#include "sft_stream.h"
#include "sft_tracker.h"
#include "transfer_judge.h"

// ---- The analyser -----------------------------------------------------------------

// The SFT analyser (analyser.h): the SFT port or a terminal's SFT port, and
// the connections announced in a connection's address lists. Its records
// are the calling queue thread's (SftTracker, the analyser's thread state);
// a test may build its own analyser, whose records are its own. A
// connection's framing (sft_stream.h) is the connection's own state, kept by
// the pipeline.
class Sft final : public Analyser {
 public:
  Sft();
  Sft(const Sft&) = delete;
  Sft& operator=(const Sft&) = delete;

  const char* Name() const override { return "SFT/TCP"; }
  std::span<const uint16_t> Ports() const override;
  int32_t TerminalInfo::*CustomPort() const override { return &TerminalInfo::sft_port; }
  bool Follows(const Flow& f) const override {
    return IsSftConnection(f.saddr, f.daddr, f.sport, f.dport);
  }
  bool ProbesContent(const unsigned char* p, uint32_t len) const override;
  Inspection Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                     const RuleStore&) override;
  void Reset() override;
  // The whole connection, as for SMB: its stream stops at the refusal.
  bool ResetsRefused(const Flow&) const override { return true; }
  std::unique_ptr<ConnectionState> NewConnectionState() const override;
  std::unique_ptr<ThreadState> NewThreadState() const override;

  // ---- Entry points (on the calling thread's records) ----
  // The messages of one segment standing alone, in order, until one is
  // refused; it begins with a message. Addresses in network order.
  Verdict Check(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                int* reason);
  // The next bytes of one direction of a connection through its framing.
  Inspection Read(SftFraming& framing, const unsigned char* payload, uint32_t len,
                  uint32_t saddr, uint32_t daddr, bool last);
  // Whether the packet belongs to a tracked SFT connection.
  bool IsSftConnection(const char* saddr_text, const char* daddr_text, uint16_t sport,
                       uint16_t dport) const;
  // The same from addresses in network order (no text on the packet path).
  bool IsSftConnection(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) const;
  // File transfers tracked now on all threads (for the counters).
  int TrackedTransfers() const;
  // Messages whose body did not parse.
  uint64_t MalformedCount() const { return malformed_.load(std::memory_order_relaxed); }

  // ---- The calling thread's records ----
  SftTracker& Tracker() const;
  int ConnCount() const { return Tracker().ConnCount(); }
  int FileCount() const { return Tracker().FileCount(); }

  // Handlers: a decision goes to *verdict, untouched for no decision.
  // Internal result 0.
  int SFT_ProcessCmd(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                     const SFTHead& head, int* reason, Verdict* verdict);
  int SFT_ProcessCmd_Con(const unsigned char* body, uint32_t len, uint32_t saddr, uint32_t daddr,
                         const SFTHead& head);
  int SFT_ProcessCmd_Conn_IPInfo_Req(const unsigned char* body, uint32_t len, uint32_t saddr,
                                     uint32_t daddr, const SFTHead& head);
  int SFT_ProcessCmd_Conn_VerifyConn_Ack(const unsigned char* body, uint32_t len,
                                         uint32_t saddr, uint32_t daddr, const SFTHead& head);
  int SFT_ProcessCmd_DisConn_Req(const SFTHead& head);
  int SFT_ProcessCmd_Upload(const unsigned char* body, uint32_t len, uint32_t saddr,
                            uint32_t daddr, const SFTHead& head, int* reason, Verdict* verdict);
  int SFT_ProcessCmd_Upload_ACK(const unsigned char* body, uint32_t len, const SFTHead& head,
                                int* reason, Verdict* verdict);
  int SFT_ProcessCmd_Download(const unsigned char* body, uint32_t len, uint32_t saddr,
                              uint32_t daddr, const SFTHead& head, int* reason,
                              Verdict* verdict);
  int SFT_ProcessCmd_UpDownload_Init(const unsigned char* body, uint32_t len, uint32_t saddr,
                                     uint32_t daddr, const SFTHead& head, int direction,
                                     int* reason, Verdict* verdict);
  int SFT_ProcessCmd_UpDownload_Succ(const unsigned char* body, uint32_t len,
                                     const SFTHead& head, int* reason, Verdict* verdict);
  int SFT_ProcessCmd_Data(const unsigned char* body, uint32_t len, const SFTHead& head,
                          int* reason, Verdict* verdict);
  // Chunk data at file offset `offset`; `chunk_ends`: the piece ends its chunk.
  void JudgeChunkData(const unsigned char* mid, const unsigned char* fid, uint64_t offset,
                      const unsigned char* data, uint32_t len, bool chunk_ends, int* reason,
                      Verdict* verdict);

  SFTConnInfo* SFT_FindConInfo_ByMID(const unsigned char* mid) const;
  SFTFileData* SFT_FindFileInfos_ByMIDFID(const unsigned char* mid,
                                          const unsigned char* fid) const;
  SFTConnInfo* SFT_AddOneConnInfo(const unsigned char* mid);
  SFTFileData* SFT_AddOneFileData(const SFTHead& head, const SFTUpDownPacket& body,
                                  const char* ext, int ext_len, int direction, int* reason);
  int SFT_RemoveOneConnInfoByMID(const unsigned char* mid);
  int SFT_RemoveFileInfoByMID(const unsigned char* mid);
  int SFT_RemoveOneFileDataByMIDFID(const unsigned char* mid, const unsigned char* fid);
  int SFT_RemoveFileInfoByNode(SFTFileData* rec);
  int SFT_AutoCleanOverTimeConnInfo();
  int SFT_AutoCleanOverTimeFileInfo();

 private:
  class Judge;

  void Malformed() { malformed_.fetch_add(1, std::memory_order_relaxed); }

  // Which records are this analyser's: a new value at each reset.
  std::atomic<uint64_t> owner_;
  std::shared_ptr<SftTotals> totals_ = std::make_shared<SftTotals>();
  std::atomic<uint64_t> malformed_{0};
};

// The analyser table's SFT analyser.
Sft& SftAnalyser();

// ---- Entry points on the analyser table's instance -------------------------------


// The index of the endpoint with this address text and port among the first
// `count` entries, or -1.
int SFT_CheckIfIpPortInConn(const char* addr_text, uint16_t port, int count,
                            const SFTConnEndpoint* entries);
