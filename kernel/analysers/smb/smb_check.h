// SMB analysers (NetBIOS, SMB1, SMB2) entry points used by the pipeline.
#pragma once

#include <cstdint>
#include <span>

#include "analyser.h"
#include "smb1_check.h"
#include "smb2_check.h"
#include "smb_sessions.h"
#include "smb_stream.h"

struct tcphdr;

// The SMB analyser (analyser.h): the NetBIOS session and direct SMB ports.
// Its SMB1 and SMB2 transfer tables are each queue thread's own
// (SmbSessions). The pipeline uses the analyser table's instance; a test may
// build its own.
class Smb final : public Analyser {
 public:
  const char* Name() const override { return "NETBIOS_SMB/TCP"; }
  std::span<const uint16_t> Ports() const override;
  bool ProbesContent(const unsigned char* payload, uint32_t len) const override;
  // A session message's first bytes, shorter than its header and signature.
  bool ProbeWantsMore(const unsigned char* payload, uint32_t len) const override {
    return payload != nullptr && len > 0 && len < 8 && payload[0] == 0;
  }
  Inspection Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                     const RuleStore& rules) override;
  // Forgets the calling thread's transfers; every other thread's go with the
  // engine's reset of the streams (ResetStreams).
  void Reset() override;
  std::unique_ptr<ConnectionState> NewConnectionState() const override {
    return std::make_unique<SmbStream>();
  }
  std::unique_ptr<ThreadState> NewThreadState() const override {
    return std::make_unique<SmbSessions>();
  }
  // The calling thread's tables.
  SmbSessions& Sessions();
  // Transfers followed by every thread (1: SMB1, 2: SMB2), for the counters.
  static int TrackedTransfers(int dialect) {
    return dialect == 1 ? SMB1Table::TrackedEverywhere() : SMB2Table::TrackedEverywhere();
  }
  // The kernel may pass the data of a message already judged (Inspection::window).
  std::optional<FlowKind> Settled(const Flow&) const override { return FlowKind::Smb; }
  // The whole connection: its stream stops at the refused message, so
  // nothing later on it could be answered; the client reconnects.
  bool ResetsRefused(const Flow&) const override { return true; }
  // One session message at `payload` (its 4-byte header first) on the
  // calling thread's tables; `tcp` gives the ports that tell a sealed
  // message's direction. A sealed message (SMB3 transform header) cannot be
  // read: it is refused, or passed where allowed, with reason 20 and one
  // file log entry per session (`conn`: the connection's own, when followed).
  Verdict Check(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                int* reason, const struct tcphdr* tcp = nullptr, SMBChunkPlace place = {},
                ConnectionState* conn = nullptr);
  // The next bytes of one direction of a connection, framed by `stream`.
  Inspection InspectStream(const unsigned char* payload, uint32_t len, const Flow& f,
                           SmbStream& stream);
  Inspection JudgeUnit(SmbStream::Side& side, const Flow& f, bool judge);
  Inspection JudgeData(SmbStream::Side& side, const unsigned char* data, uint32_t len,
                       const Flow& f);
};
// The analyser table's SMB analyser.
Smb& SmbAnalyser();
