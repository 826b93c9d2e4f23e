// zel_usock start-up, threads and shutdown.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon_conf.h"

extern std::atomic<int> g_HardwareVersion;   // 0 unknown, 1 G41, 2 Q67

int UsockMain(int argc, char** argv);        // the body of main()
[[noreturn]] void ExitZEL();

void ChangeFileRight();
void UpdateConfigureFile();

int StartWatchdogThread(std::thread* handle);       // 0 / -1
int StartSockTerminalThread(std::thread* handle);
int StartSockKernelThread(std::thread* handle);
int StartConnCheckThread(std::thread* handle);

void thread_feeddog();
void thread_sock_to_terminal();
void thread_sock_to_kernel();
void thread_con_check();
int connect_check();
// One pass of the connection check at time now (seconds); the loop sleeps 15 s between passes.
void ConnectCheckOnce(long now);
// For tests: forget the time of the last synchronisation.
void ResetLastNtpTime();

// Runs a host program (no shell: argv[0] and its arguments) and collects its
// output into out: pieces of at most 127 characters, line by line, appended
// while they fit in out_len bytes with the terminator; 0 started, -1 not.
int ProcessSystemCommand(const std::vector<std::string>& argv, char* out, size_t out_len);

int AutoNTPDateTime();                        // 0 / -1
int NTPDateTimetoServer(const char* server);  // 0 printed something / -1
