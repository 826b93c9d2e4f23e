// Fuzz target: a run of TCP payloads through the SMB analyser, each read as
// a session message's start, so that state built by earlier segments
// (tracked opens, file ids) meets hostile later ones.
// Input: records of [length: 2 bytes LE][from server: 1 byte][payload].
// The first byte picks the monitor switches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_to_usr.h"
#include "send_config.h"
#include "smb_check.h"
#include "system_k.h"

namespace {

using zeltest::SendConfig;

void Configure(uint8_t switches) {
  ResetAllRulesParam();
  LogParam logs{1, 1, 1, 1, 30};
  SendConfig(MSG_LOG_PARAM, &logs, sizeof logs);
  OtherMonitorParam p{};
  p.ftpcheckfiletype = 1;
  p.default_ftpfiletype_action = 1;
  p.ftpcheckfilehead = switches & 1;
  p.ftpcheckfilesize = (switches >> 1) & 1;
  p.ftpcheckfileillegalchar = (switches >> 2) & 1;
  SendConfig(MSG_OTHER_MONITOR, &p, sizeof p);
  FileRulesInfo r{};
  r.rulestype = RULES_SMB_FILE;
  r.control_dir = DIR_BOTH;
  std::strcpy(r.filetypes, "mxf;txt;null;");
  SendConfig(MSG_FILE_RULE, &r, sizeof r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t configured = 0xFF;
  if (size < 1) return 0;
  if (configured != (data[0] & 7)) {
    configured = data[0] & 7;
    Configure(configured);
  }
  SetFrameSink([](const ChannelFrame&) {});
  SetEngineWallClock(1773532800);
  const uint32_t client = 0x0A00A8C0, server = 0x1401A8C0;
  size_t pos = 1;
  while (pos + 3 <= size) {
    size_t len = data[pos] | (data[pos + 1] << 8);
    bool from_server = data[pos + 2] & 1;
    pos += 3;
    if (len > size - pos) len = size - pos;
    // An exact-size copy, so that reading past the segment is caught.
    std::vector<unsigned char> seg(data + pos, data + pos + len);
    int reason = 0;
    Verdict v = SmbAnalyser().Check(seg.data(), static_cast<uint32_t>(len),
                                    from_server ? server : client, from_server ? client : server,
                                    &reason);
    if (v != Verdict::Pass && v != Verdict::Block && v != Verdict::NoDecision) std::abort();
    pos += len;
  }
  SmbAnalyser().Reset();
  return 0;
}
