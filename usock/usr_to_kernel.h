// Channel to the engine, daemon side: 2064-byte frames over an AF_UNIX
// datagram socket. The engine binds [paths] channel_socket; the daemon binds
// its own path beside it (channel_socket + ".usock").
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "zel_records.h"

void SetChannelSocketPath(const std::string& engine_path);
std::string GetDaemonSocketPath();

// Opens the channel, pushes all rules, then receives forever; -1 when the
// socket cannot be created or bound.
int open_sock_to_kernel();
int close_sock_to_kernel();                        // 1
// The parts of open_sock_to_kernel: create and bind (0 / -1), and the receive
// loop (returns when the socket is closed).
int create_sock_to_kernel();
int receive_from_kernel_loop();
int send_to_kernel(const void* payload, int len);  // 0 / -1; len is kPayloadSize
// One payload with a single 32-bit value (pause, reset, debug switch).
int SendKernelValue(int type, int32_t value);      // 0 / -1

// Senders: 0; 1 a send failed; 2 database / no settings; kRefreshRuleUnfit
// (firewall rules) a rule did not fit the engine's table, all others sent.
inline constexpr int kRefreshRuleUnfit = 4;
int send_to_kernel_firewallrules_info();
int send_to_kernel_filerules_info();
int send_to_kernel_terminal_info();
int send_to_kernel_netseg_forbid();
int send_to_kernel_local_netinfo();
int send_to_kernel_log_param();
int send_to_kernel_other_monitorparam();
int send_to_kernel_pause_param();
int send_to_kernel_debugparam(int value);
// Both hash lists from the database, each as binary digests (30 a message):
// 100 000 entries are 3 334 frames of fixed size that the engine copies
// without parsing, where text rows would need parsing and checking there.
// The sorted lists are kept for the verification.
int send_to_kernel_hash_lists();
int send_to_kernel_all_configure();

// Receivers of engine payloads: 0.
int receive_from_kernel_monitorcase(const KernelMessage* msg);
int receive_from_kernel_filelog(const KernelMessage* msg);
int receive_from_kernel_debuglog(const KernelMessage* msg);
// Dispatch of one received frame (types 21, 22, 24; others ignored).
void DispatchKernelFrame(const unsigned char* frame, long len);

// The engine's answer to a probe within timeout_ms; false when none came.
bool ProbeEngine(EngineState* state, int timeout_ms);
// One step of the connection check: probes the engine, notes in the debug log
// when it stops or starts answering or was restarted, and pushes the full
// configuration to an engine that holds none. The refresh result, or 0.
int CheckEngineOnce(int timeout_ms);
// What the last probe found (tests, status).
bool EngineAnswering();

int PauseKernelMonitor();   // 0 / -1
int ResetKernelRules();     // 0 / -1
// Full refresh: 0; 1 a send failed; 2 database error; or a sender's result.
// After kRefreshRuleUnfit the rest of the configuration is still sent.
int RefreshRules();

// The file rules last sent (for the file verification); read under the lock.
extern FileRulesInfo g_FileRulesInfos[kMaxFileRules];
extern int g_nFileRulesCnt;
extern std::mutex g_FileRulesLock;
// Copies the file rules under the lock; returns their count.
int GetFileRulesCopy(FileRulesInfo* out);

extern std::atomic<int> g_bPauseMonitor;   // pause value last pushed
