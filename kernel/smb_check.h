// SMB analysers (NetBIOS, SMB1, SMB2) entry points used by the pipeline.
#pragma once

#include <cstdint>
#include <span>

#include "analyser.h"
#include "smb1_check.h"
#include "smb2_check.h"
#include "smb_stream.h"

struct tcphdr;

// 0 pass, 1 block, -1 nothing to say. Addresses are in network order.
int CheckSMBProtocol(const unsigned char* payload, uint32_t len, const struct tcphdr* tcp,
                     uint32_t saddr, uint32_t daddr, int* reason);
// A message sealed by SMB3 encryption (transform header 0xFD 'SMB') cannot be
// read: refused (1, reason 20) unless allowed (0, reason 20), with one file log
// entry per session. Ports in host order.
int CheckSealedSMB(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport, int* reason);
// The content probe: a NetBIOS session message holding an SMB1, SMB2 or
// sealed SMB3 message.
bool SMB_ProbeContent(const unsigned char* payload, uint32_t len);
// Empties both transfer tables. 0.
int UnInitSMB();

// The SMB analyser (analyser.h): the NetBIOS session and direct SMB ports; it
// owns the SMB1 and SMB2 transfer tables. The entry points above use the
// analyser table's instance; a test may build its own.
class Smb final : public Analyser {
 public:
  const char* Name() const override { return "NETBIOS_SMB/TCP"; }
  std::span<const uint16_t> Ports() const override;
  bool ProbesContent(const unsigned char* payload, uint32_t len) const override;
  Inspection Inspect(const unsigned char* payload, uint32_t len, const Flow& f,
                     const RuleStore& rules) override;
  void Reset() override;
  std::unique_ptr<ConnectionState> NewConnectionState() const override {
    return std::make_unique<SmbStream>();
  }
  // The kernel may pass the data of a message already judged (Inspection::window).
  std::optional<FlowKind> Settled(const Flow&) const override { return FlowKind::Smb; }
  // CheckSMBProtocol on this analyser's tables (`tcp` gives the ports that
  // tell a sealed message's direction): `payload` begins a session message.
  Verdict Check(const unsigned char* payload, uint32_t len, uint32_t saddr, uint32_t daddr,
                int* reason, const struct tcphdr* tcp = nullptr, SMBChunkPlace place = {});
  // The next bytes of one direction of a connection, framed by `stream`.
  Inspection InspectStream(const unsigned char* payload, uint32_t len, const Flow& f,
                           SmbStream& stream);
  Inspection JudgeUnit(SmbStream::Side& side, const Flow& f, bool judge);
  Inspection JudgeData(SmbStream::Side& side, const unsigned char* data, uint32_t len,
                       const Flow& f);

  SMB1Table smb1;
  SMB2Table smb2;
};
// The analyser table's SMB analyser.
Smb& SmbAnalyser();

// 0 when the payload holds the 4-byte session header.
int Process_NETBIOSHead(const unsigned char* payload, uint32_t len);
// 0 and *version 1 or 2 when the message begins with an SMB signature, else -1.
int Process_SMBVersion(const unsigned char* msg, uint32_t len, int* version);
