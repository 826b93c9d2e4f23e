#include "usr_to_kernel.h"

FileRulesInfo g_FileRulesInfos[kMaxFileRules];
int g_nFileRulesCnt = 0;
std::mutex g_FileRulesLock;
std::atomic<int> g_bPauseMonitor{0};

void SetChannelSocketPath(const std::string&) {}
std::string GetDaemonSocketPath() { return {}; }
int open_sock_to_kernel() { return -1; }
int close_sock_to_kernel() { return 1; }
int send_to_kernel(const void*, int) { return -1; }
int SendKernelValue(int, int32_t) { return -1; }
int send_to_kernel_firewallrules_info() { return 1; }
int send_to_kernel_filerules_info() { return 1; }
int send_to_kernel_terminal_info() { return 1; }
int send_to_kernel_netseg_forbid() { return 1; }
int send_to_kernel_local_netinfo() { return 1; }
int send_to_kernel_log_param() { return 1; }
int send_to_kernel_other_monitorparam() { return 1; }
int send_to_kernel_pause_param() { return 1; }
int send_to_kernel_debugparam(int) { return 1; }
int send_to_kernel_all_configure() { return 1; }
int receive_from_kernel_monitorcase(const KernelMessage*) { return 0; }
int receive_from_kernel_filelog(const KernelMessage*) { return 0; }
int receive_from_kernel_debuglog(const KernelMessage*) { return 0; }
void DispatchKernelFrame(const unsigned char*, long) {}
int PauseKernelMonitor() { return -1; }
int ResetKernelRules() { return -1; }
int RefreshRules() { return 1; }
int GetFileRulesCopy(FileRulesInfo*) { return 0; }
