#include "usr_to_terminal.h"

int create_sock_to_terminal() { return -1; }
int open_sock_to_terminal() { return -1; }
void close_sock_to_terminal() {}
int serve_sock_to_terminal(const std::atomic<bool>*, std::string* why) {
  if (why) *why = "not built";
  return -1;
}
int GetTerminalListenPort() { return 0; }
int GetSmbHeadTimeoutMs() { return 3000; }
int ProcessOneSocketMsg(const char*, int, int, uint32_t) { return -1; }
int Process_TerminalCon(const TerminalRequest*, int) { return 0; }
int Process_Pause(const TerminalRequest*, int) { return 0; }
int Process_ResetRules(const TerminalRequest*, int) { return 0; }
int Process_RefreshRules(const TerminalRequest*, int) { return 0; }
int Process_ModifySysTime(const TerminalRequest*, int) { return 0; }
int Process_ModifyNet(const TerminalRequest*, int) { return 0; }
int Process_ResetFactory(const TerminalRequest*, int) { return 0; }
int Process_ImpCfg(const TerminalRequest*, int) { return 0; }
int Process_NTPTime(const TerminalRequest*, int) { return 0; }
int Process_FileTrans(const TerminalRequest*, int) { return 0; }
int Process_RouteAdd(const TerminalRequest*, int) { return 0; }
int Process_RouteDel(const TerminalRequest*, int) { return 0; }
int Process_RouteRequest(const TerminalRequest*, int) { return 0; }
int Process_RepairDBRequest(const TerminalRequest*, int) { return 0; }
int SplitFileTransData(const char*, int, FileTransRequest*) { return -1; }
int MyConvertCharArraytoCharArray(const char*, char, char (*)[kFileTransLineSize], int) { return 0; }
int CheckFileTransRules(FileTransRequest*, int* reason, int* protocol_type) {
  if (reason) *reason = 0;
  if (protocol_type) *protocol_type = 1;
  return 0;
}
int SplitRemoteFilePath(const char*, int, char*, char*, char*) { return -1; }
int WriteOneFileTransLog(const FileTransRequest*, int, int, int) { return -1; }
