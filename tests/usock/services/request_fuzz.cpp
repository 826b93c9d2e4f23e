// Hostile type 16 bodies through parsing and the decision, and hostile frames
// through the dispatcher. Downloads are turned into uploads and administrative
// frames come from a foreign address, so nothing here reaches the network or
// the host's configuration.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "db/db_access.h"
#include "rules_check_uk.h"
#include "usr_to_kernel.h"
#include "usr_to_terminal.h"

namespace {

bool Init() {
  DbSettings db;
  db.socket = "/nonexistent/zel-fuzz.sock";
  SetDbSettings(db);
  // Pass rules that take every type by FTP and SMB, so that the head checks run.
  std::lock_guard<std::mutex> lock(g_FileRulesLock);
  for (int i = 0; i < 2; ++i) {
    FileRulesInfo r{};
    std::strcpy(r.rulesid, i ? "00000002" : "00000001");
    r.control_dir = 2;
    r.rulestype = i ? RULES_SMB_FILE : RULES_FTP_FILE;
    g_FileRulesInfos[i] = r;
  }
  g_nFileRulesCnt = 2;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Init();
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, kTerminalDataSize));
  FileTransRequest req;
  SplitFileTransData(text.c_str(), static_cast<int>(text.size()), &req);
  req.upordown = 0;
  if (std::strncmp(req.protocol, "sft", 3) == 0) req.protocol[0] = 'x';  // its passes go to the event log
  int reason = 0, type = 0;
  CheckFileTransRules(&req, &reason, &type);
  char share[kRemotePathSize], dir[kRemotePathSize], file[kRemotePathSize];
  SplitRemoteFilePath(req.pathname, std::clamp(req.pathlen, 0, 255), share, dir, file);

  if (size >= kTerminalFrameSize) {
    TerminalFrame frame;
    std::memcpy(&frame, data, sizeof frame);
    if (frame.type == CMD_FILE_TRANS) return 0;  // covered above without the download
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    uint32_t foreign;
    inet_pton(AF_INET, "203.0.113.1", &foreign);
    ProcessOneSocketMsg(reinterpret_cast<const char*>(data), static_cast<int>(size), sv[0], foreign);
    close(sv[0]);
    close(sv[1]);
  }
  return 0;
}
