/*
 * Drives the engine in process for the fuzzers: settings go in as channel frames through
 * kernel_receive, and raw bytes are cut into packets for RulesMatch. Both halves meet only in the
 * engine's own state, so packets are judged against whatever configuration was applied before
 * them. A fuzzer that wants every check on has to call ApplyFullConfig before RunPackets.
 */
#include "fuzz_config.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel_to_usr.h"
#include "rules_check.h"
#include "system_k.h"

namespace {

// The frame is zeroed first, so bytes after a short body are 0. The copy has no bounds check: len
// must fit payload.body.
void Apply(int32_t type, int32_t count, const void* body, size_t len, int32_t reserved = 0) {
  ChannelFrame f;
  std::memset(&f, 0, sizeof(f));
  f.header.nlmsg_len = kFrameSize;
  f.header.nlmsg_pid = 4242;
  f.payload.type = type;
  f.payload.count = count;
  f.payload.reserved = reserved;
  std::memcpy(f.payload.body, body, len);
  kernel_receive(reinterpret_cast<const unsigned char*>(&f), sizeof(f));
}

// N is deduced from the array, so text that is too long is cut and still terminated, and a plain
// pointer does not compile.
template <size_t N>
void Put(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

}  // namespace

void ApplyFullConfig() {
  int32_t one = 1, zero = 0;
  Apply(MSG_PAUSE, 1, &one, 4);
  Apply(MSG_RESET, 1, &one, 4);
  Apply(MSG_DEBUG_SWITCH, 1, &one, 4);
  for (const char* ip : {"192.168.0.98", "192.168.1.98", "10.0.0.1"}) {
    LocalNetInfo n{};
    Put(n.ip, ip);
    Apply(MSG_LOCAL_NET, 1, &n, sizeof(n));
  }
  TerminalInfo t[3] = {};
  Put(t[0].ip, "192.168.0.10");
  Put(t[0].mac, "00-11-22-33-44-55");
  t[0].ifbind = 1;
  Put(t[1].ip, "192.168.1.20");
  t[1].ftp_port = 2121;
  t[1].sft_port = 3000;
  Put(t[2].ip, "192.168.1.21");
  Apply(MSG_TERMINALS, 3, t, sizeof(t));
  LogParam logs{1, 1, 1, 1, 30};
  Apply(MSG_LOG_PARAM, 1, &logs, sizeof(logs));
  OtherMonitorParam mon{0, 0, 1, 1, 1, 1, 1};
  Apply(MSG_OTHER_MONITOR, 1, &mon, sizeof(mon));
  NetSegForbidInfo ban{1, 3, 3};
  Apply(MSG_NETSEG_FORBID, 1, &ban, sizeof(ban));
  FirewallRulesInfo fw{};
  Put(fw.protocol_type, "UDP");
  Put(fw.destports[0], "1000-2000");
  fw.destports_cnt = 1;
  fw.control_way = 1;
  Apply(MSG_FIREWALL_RULE, 1, &fw, sizeof(fw));
  FileRulesInfo fr{};
  fr.control_dir = 2;
  fr.control_way = 1;
  Put(fr.filetypes, "exe;bat;");
  Put(fr.ftpcmds, "DELE;");
  fr.filename_days = 3;
  // One rule body is sent four times with only rulestype changing, so kinds 0 to 3 share the same
  // directions, file types and commands.
  for (int kind = 0; kind < 4; ++kind) {
    fr.rulestype = kind;
    Apply(MSG_FILE_RULE, 1, &fr, sizeof(fr));
  }
  Apply(MSG_PAUSE, 1, &zero, 4);
}

void RunPackets(const uint8_t* data, size_t size) {
  std::vector<unsigned char> pkt;
  size_t pos = 0;
  for (int n = 0; n < 64 && pos + 2 <= size; ++n) {
    size_t len = data[pos] | data[pos + 1] << 8;
    pos += 2;
    // A length beyond the input is cut to what is left: 05 00 aa bb yields a 2-byte packet. Length
    // 0 yields a packet with a null network pointer.
    if (len > size - pos) len = size - pos;
    pkt.assign(data + pos, data + pos + len);  // exact size: reads past it are caught
    pos += len;
    ZelPacket skb;
    skb.network = pkt.empty() ? nullptr : pkt.data();
    skb.length = static_cast<uint32_t>(pkt.size());
    skb.buffer_size = static_cast<int32_t>(pkt.size());
    // The clock starts from a fixed value and advances by one per packet, so a given input sees
    // the same times on every run.
    SetEngineWallClock(1767225600 + n);
    RulesMatch(&skb, 0);
  }
}
