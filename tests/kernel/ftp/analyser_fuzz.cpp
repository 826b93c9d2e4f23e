// Fuzz target: a run of TCP payloads through the FTP and SFT analysers, so
// that records announced by earlier packets meet hostile later ones.
// Input: records of [length: 2 bytes LE][kind: 1 byte][payload]. Kind, low
// two bits: 0 FTP client->server control, 1 server->client control, 2 FTP
// data from server port 5001, 3 SFT; bit 2 sets RST; bit 3 hands an FTP
// payload over as the next bytes of its connection's stream (lines cut across
// records); the high four bits move the engine clock on by that many minutes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ftp_check.h"
#include "kernel_to_usr.h"
#include "send_config.h"
#include "sft_check.h"
#include "system_k.h"

namespace {

using zeltest::SendConfig;

constexpr int64_t kStart = 1767225600;
constexpr uint32_t kClient = 0x0a00a8c0;  // 192.168.0.10
constexpr uint32_t kServer = 0x1401a8c0;  // 192.168.1.20

void Configure() {
  ResetAllRulesParam();
  LogParam logs{1, 1, 1, 1, 30};
  SendConfig(MSG_LOG_PARAM, &logs, sizeof logs);
  OtherMonitorParam p{};
  p.ftpcheckfiletype = p.ftpcheckfilehead = p.ftpcheckfileillegalchar = 1;
  SendConfig(MSG_OTHER_MONITOR, &p, sizeof p);
  FileRulesInfo r{};
  r.rulestype = RULES_FTP_FILE;
  r.control_way = 1;
  r.control_dir = DIR_BOTH;
  std::strcpy(r.filetypes, "exe;");
  r.filename_days = 0;
  SendConfig(MSG_FILE_RULE, &r, sizeof r);
  r.rulestype = RULES_SFT_FILE;
  SendConfig(MSG_FILE_RULE, &r, sizeof r);
}

// The fuzzer's own analysers, emptied before every input.
Ftp* ftp = nullptr;
Sft* sft = nullptr;

// Through the stream entry: the control and data connections' states, the
// payload writable as the pipeline gives it.
void StreamPayload(int kind, const unsigned char* payload, size_t len, const unsigned char* tcp,
                   ConnectionState& control, ConnectionState& data) {
  Flow f;
  f.tcp = reinterpret_cast<const struct tcphdr*>(tcp);
  bool from_server = kind != 0;
  f.saddr = from_server ? kServer : kClient;
  f.daddr = from_server ? kClient : kServer;
  f.sport = kind == 0 ? 40000 : kind == 1 ? 21 : 5001;
  f.dport = kind == 0 ? 21 : kind == 1 ? 40000 : 40001;
  f.side = kind == 0 ? 0 : 1;
  f.conn = kind == 2 ? &data : &control;
  std::vector<unsigned char> copy(payload, payload + len);
  f.writable_payload = copy.data();
  ftp->Inspect(copy.data(), uint32_t(len), f, RuleStore{});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetFrameSink([](const ChannelFrame&) {});
  Configure();
  ftp = new Ftp;
  sft = new Sft;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ftp->Reset();
  sft->Reset();
  std::unique_ptr<ConnectionState> control = ftp->NewConnectionState();
  std::unique_ptr<ConnectionState> data_conn = ftp->NewConnectionState();
  int64_t now = kStart;
  SetEngineWallClock(now);
  size_t pos = 0;
  while (pos + 3 <= size) {
    size_t len = data[pos] | size_t(data[pos + 1]) << 8;
    uint8_t kind = data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    const unsigned char* payload = data + pos;
    pos += len;
    now += 60 * (kind >> 4);
    SetEngineWallClock(now);
    unsigned char tcp[20] = {};
    tcp[12] = 5 << 4;
    tcp[13] = kind & 4 ? 0x14 : 0x10;
    int reason = 0;
    if ((kind & 8) && (kind & 3) != 3) {
      StreamPayload(kind & 3, payload, len, tcp, *control, *data_conn);
      continue;
    }
    switch (kind & 3) {
      case 0:
        ftp->Check(payload, uint32_t(len), reinterpret_cast<const struct tcphdr*>(tcp),
                   kClient, kServer, 40000, 21, &reason);
        break;
      case 1:
        ftp->Check(payload, uint32_t(len), reinterpret_cast<const struct tcphdr*>(tcp),
                   kServer, kClient, 21, 40000, &reason);
        break;
      case 2:
        ftp->Check(payload, uint32_t(len), reinterpret_cast<const struct tcphdr*>(tcp),
                   kServer, kClient, 5001, 40001, &reason);
        break;
      default:
        sft->Check(payload, uint32_t(len), kClient, kServer, &reason);
        sft->IsSftConnection("192.168.0.10", "10.1.1.5", 6000, 5000);
        break;
    }
  }
  return 0;
}
