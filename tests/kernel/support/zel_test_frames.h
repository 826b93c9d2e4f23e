// Test support for the engine: configuration frames as the daemon sends them,
// small captures, and a replay run of zel_module.
//
//   Frames cfg;
//   cfg.Add(FrameLogParam({1, 1, 1, 1, 30}));
//   cfg.Add(FrameLocalNet(MakeLocalNet("192.168.1.1")));
//   Capture cap;                                   // Ethernet link type
//   cap.Add(100, TcpPacket("192.168.1.5", "10.0.0.9", 40000, 21, kSyn));
//   ReplayRun run = Replay(cap, cfg);              // runs zel_module --replay
//   EXPECT_EQ(run.verdicts[0], "accept");
//   run.PacketLog()                                // every MonitorCase sent (type 21)
//
// Link the target `zel_test_frames` and list `zel_module` under NEEDS.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "zel_codes.h"
#include "zel_records.h"

namespace zeltest {

inline constexpr uint32_t kDaemonPid = 4242;

// ---- Frames --------------------------------------------------------------------
ChannelFrame MakeFrame(int32_t type, int32_t count, const void* body, size_t body_len,
                       uint32_t pid = kDaemonPid, int32_t reserved = 0);
ChannelFrame FrameFirewallRule(const FirewallRulesInfo& rule);
ChannelFrame FrameFileRule(const FileRulesInfo& rule);
ChannelFrame FrameLocalNet(const LocalNetInfo& net);
// Up to 10 per frame; `first` is the table index of the first (continuations).
ChannelFrame FrameTerminals(const std::vector<TerminalInfo>& terminals, int32_t first = 0);
ChannelFrame FrameNetSegBans(const std::vector<NetSegForbidInfo>& bans);
ChannelFrame FrameLogParam(const LogParam& p);
ChannelFrame FrameMonitorParam(const OtherMonitorParam& p);
ChannelFrame FramePause(int32_t value);
ChannelFrame FrameReset();
ChannelFrame FrameDebugSwitch(int32_t value);

// All logs on, kept 30 days.
LogParam LogsOn();

class Frames {
 public:
  Frames& Add(const ChannelFrame& f) {
    frames.push_back(f);
    return *this;
  }
  // Terminals in frames of ten, as many as needed.
  Frames& AddTerminals(const std::vector<TerminalInfo>& terminals);
  std::string Bytes() const;
  void Write(const std::string& path) const;
  std::vector<ChannelFrame> frames;
};

// ---- Records --------------------------------------------------------------------
LocalNetInfo MakeLocalNet(const std::string& ip, const std::string& name = "eth");
TerminalInfo MakeTerminal(const std::string& ip, const std::string& mac, int32_t bind,
                          int32_t ftp_port = 0, int32_t sft_port = 0);
// Scopes "a.b.c.d" .. "a.b.c.d" or empty for any; ports as ';'-separated tokens.
FirewallRulesInfo MakeFirewallRule(int32_t stop, const std::string& protocol,
                                   const std::string& src_from = "", const std::string& src_to = "",
                                   const std::string& dst_from = "", const std::string& dst_to = "",
                                   const std::string& srcports = "",
                                   const std::string& destports = "",
                                   const std::string& timesegs = "", int32_t forbid = 0);
void SetScope(int32_t (&bound)[4], const std::string& dotted);

// ---- Packets --------------------------------------------------------------------
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Mac {
  unsigned char b[6];
};
Mac ParseMac(const std::string& text);  // "00-11-22-33-44-55" or with ':'

// IPv4 packets (no link header).
std::string IPv4Packet(const std::string& src, const std::string& dst, uint8_t protocol,
                       const std::string& transport);
std::string TcpPacket(const std::string& src, const std::string& dst, uint16_t sport,
                      uint16_t dport, uint8_t flags, const std::string& payload = "");
// The same at a sequence number of the caller's (the test's own numbering is left alone).
std::string TcpPacketAt(const std::string& src, const std::string& dst, uint16_t sport,
                        uint16_t dport, uint8_t flags, uint32_t seq, const std::string& payload = "",
                        uint32_t ack = 0);
// An IPv4 packet's fragment: `offset` in bytes (a multiple of 8), `more` sets MF.
std::string Fragment(const std::string& ip_packet, uint16_t offset, bool more);
std::string UdpPacket(const std::string& src, const std::string& dst, uint16_t sport,
                      uint16_t dport, const std::string& payload = "");
std::string IcmpPacket(const std::string& src, const std::string& dst, uint8_t type);
// Ethernet frame around an IPv4 packet.
std::string EthFrame(const Mac& src_mac, const std::string& ip_packet);

class Capture {
 public:
  explicit Capture(uint32_t link_type = 1) : link_type_(link_type) {}
  // Adds an IPv4 packet; on Ethernet captures it is framed with `mac`.
  Capture& Add(int64_t seconds, const std::string& ip_packet, const Mac& mac = Mac{});
  // Adds a frame exactly as given.
  Capture& AddRaw(int64_t seconds, const std::string& bytes);
  std::string Bytes() const;
  void Write(const std::string& path) const;
  size_t size() const { return records_.size(); }

 private:
  uint32_t link_type_;
  std::vector<std::pair<int64_t, std::string>> records_;
};

// ---- Replay --------------------------------------------------------------------
struct ReplayRun {
  int exit_code = -1;
  std::vector<std::string> verdicts;  // "accept" / "drop", packet 1 first
  // Held bytes the replay sent again: `joined[i]` names the packets whose
  // held bytes went with packet i+1 ("" none); `resent`, those sent alone,
  // after `after` packets of the capture.
  std::vector<std::string> joined;
  struct Resent {
    size_t after = 0;
    std::string records, verdict;
  };
  std::vector<Resent> resent;
  std::vector<ChannelFrame> events;   // every frame the engine sent
  std::vector<std::string> resets;    // "N SRC:PORT > DST:PORT seq S ack A" per reset it would send
  std::string stderr_text;

  std::vector<MonitorCase> PacketLog() const;  // entries of all type 21 frames
  std::vector<FileTransLog> FileLog() const;   // decision entries of the type 22 frames
  std::vector<FileTransLog> FileEnds() const;  // their end entries
  std::vector<std::string> DebugTexts() const; // type 24
  std::vector<int32_t> EventTypes() const;
};

// Runs zel_module --replay in a fresh temporary folder (removed afterwards).
ReplayRun Replay(const Capture& capture, const Frames& config,
                 const std::vector<std::string>& extra = {});
// `extra`: further options (e.g. "--kernel-marks").
ReplayRun ReplayFiles(const std::string& pcap, const std::string& frames_path,
                      const std::vector<std::string>& extra = {});
// The zel_module program of this build.
std::string ZelModulePath();

}  // namespace zeltest
