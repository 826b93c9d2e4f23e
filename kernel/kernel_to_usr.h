// Channel to the daemon, the rule store it fills, and the engine's event logs.
//
// Rule store access (for the pipeline and the analysers)
// ------------------------------------------------------
// The configuration is one immutable RuleStore snapshot. The channel thread
// never edits a published snapshot: every configuration message builds a new
// one from the current, publishes it with one atomic store, and frees the old
// one only after every packet thread that could still see it has left its
// read section. Packet threads therefore read without locks and never see a
// half-written record.
//
// How an analyser reads it for one packet:
//
//     RuleStoreReader rules;                       // enter; cheap, no lock
//     for (int i = 0; i < rules->g_nFileRulesCnt; ++i)
//       ... rules->g_FileRulesInfos[i] ...
//     // leaving the scope ends the read section
//
// Readers nest: inside the pipeline (RulesMatch holds one for the whole
// packet) a RuleStoreReader taken by an analyser returns the very snapshot the
// pipeline is using, so one packet is judged against one configuration. Keep
// a reader only for the duration of one packet: never store the reference and
// never block while holding it (the channel thread waits for it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "zel_codes.h"
#include "zel_records.h"

struct RuleStore {
  FirewallRulesInfo g_FirewallRulesInfos[kMaxFirewallRules];
  int32_t g_nFirewallRulesCnt;
  FileRulesInfo g_FileRulesInfos[kMaxFileRules];
  int32_t g_nFileRulesCnt;
  LocalNetInfo g_LocalNetInfo[kMaxLocalNets];
  int32_t g_nLocalNetCnt;
  TerminalInfo g_TerminalInfos[kMaxTerminals];
  int32_t g_nTerminalCnt;
  NetSegForbidInfo g_NetSegForbidInfos[kMaxNetSegForbid];
  int32_t g_nNetSegForbidInfoCnt;
  OtherMonitorParam g_OtherMonitorParam;
  LogParam g_LogParam;
  int32_t g_bPauseMonitor;  // non-zero: every packet passes unchecked and unlogged
  int32_t g_bNetWorkDebug;

  // Derived when the snapshot is built, so the packet path need not parse
  // texts per packet. `exact`: the address text parses to `ip` exactly as
  // the matching primitives read it; otherwise use the primitives on the text.
  struct ParsedAddress {
    unsigned char ip[4];
    bool exact;
  };
  struct Derived {
    ParsedAddress local_ip[kMaxLocalNets];
    ParsedAddress terminal_ip[kMaxTerminals];
    unsigned char terminal_mac[kMaxTerminals][6];
    bool terminal_mac_valid[kMaxTerminals];  // false: the text matches no MAC at all
  } derived;
};

// Parses an address text the way the snapshot's derived forms are built.
RuleStore::ParsedAddress ParseRuleAddress(const char* text);

// A read section on the current snapshot (see above). Not copyable.
class RuleStoreReader {
 public:
  RuleStoreReader();
  ~RuleStoreReader();
  RuleStoreReader(const RuleStoreReader&) = delete;
  RuleStoreReader& operator=(const RuleStoreReader&) = delete;

  const RuleStore& operator*() const { return *store_; }
  const RuleStore* operator->() const { return store_; }
  const RuleStore* get() const { return store_; }

 private:
  const RuleStore* store_;
  bool outer_;
};

// ---- Rule intake (message handlers; called on the channel thread) ----------
// Each takes the 992-byte payload. Results as the message table says.
int receive_firewall_rules(const KernelMessage* msg);
int receive_file_rules(const KernelMessage* msg);
int receive_log_param(const KernelMessage* msg);
int receive_othermonitor_param(const KernelMessage* msg);
int receive_pausemonitor_cmd(const KernelMessage* msg);
int receive_resetconfig_cmd(const KernelMessage* msg);
int receive_network_info(const KernelMessage* msg);
// A body holds 10 terminals, the table 30: the payload's reserved word gives
// the table index of the first record carried. 0 replaces the table; a frame
// whose index equals the current count appends; any other index is ignored
// (-1). A daemon sending at most 10 terminals leaves the word 0 as before.
int receive_terminal_info(const KernelMessage* msg);
int receive_netsegfrobid_info(const KernelMessage* msg);
int receive_netdebug_param(const KernelMessage* msg);
// Empties every table and setting except the pause and debug switches. Result 1.
int ResetAllRulesParam();

// ---- Channel -----------------------------------------------------------------
// Binds the AF_UNIX datagram socket at `path` (an old socket file there is
// replaced) and starts the thread that feeds kernel_receive. 1 ok, -1 failed.
int create_netlink(const char* path);
// Stops the receive thread, closes the socket and forgets the peer. Result 1.
int close_netlink();
// One received frame (`len` bytes as received). `from`/`fromlen`: the sender's
// address, remembered as the peer for events; null in replay.
void kernel_receive(const unsigned char* frame, size_t len, const void* from = nullptr,
                    size_t fromlen = 0);
// Sends one 992-byte payload as a 2064-byte frame to the last sender.
// 0 handed over (or nothing known to send to), -1 no buffer.
int send_data_to_user(const void* payload, int len);

// Port id of the last sender (0 before the first message): status and tests.
uint32_t ChannelPeerPid();

// Where outgoing frames go instead of the socket (replay's --events file,
// tests). Called under the channel's send lock, so frames arrive in order.
// An empty function restores the socket.
using FrameSink = std::function<void(const ChannelFrame& frame)>;
void SetFrameSink(FrameSink sink);

// ---- Event logs ----------------------------------------------------------------
// One packet decision. 1 taken, 0 packet log off.
int WriteDataPacketLog(const char* srcip, const char* dstip, const char* protocol, uint16_t sport,
                       uint16_t dport, int32_t buffer_size, int action, int reason);
// One file decision. Addresses: 4 bytes each, network order (as in the IPv4
// header); `name`: `name_len` bytes as on the wire; `code_type`: FileNameCode;
// `action` 0 passed 1 refused; `direction` 0 upload 1 download; `reason`:
// FileReason (sent as "%d" when refused); `protocol`: FileProtocol.
// 1 sent, 0 not (log off, empty or null name, null address, or a repeat).
int WriteFileTransLog(const uint32_t* addr1, const uint32_t* addr2, const unsigned char* name,
                      int name_len, int code_type, int action, int direction, int reason,
                      int protocol);
// 0 same entry, -1 different.
int CompareWithLastLog(const FileTransLog& entry, const FileTransLog& last);
int CompareFileLog(const FileTransLog& entry, const FileTransLog& last);
// A debug text to the daemon (at most 255 characters are sent). Result 0.
int SendDebugInfo(const char* text);

// Drops the buffered packet log entries and the last file log entry (load and tests).
void ResetEventLogs();
