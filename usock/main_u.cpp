#include "main_u.h"

#include <cstdlib>

namespace {
zel::Conf g_Conf;
}

std::atomic<int> g_HardwareVersion{0};

const zel::Conf& ZelConf() { return g_Conf; }
void SetZelConf(const zel::Conf& conf) { g_Conf = conf; }
int UsockMain(int, char**) { return 0; }
void ExitZEL() { std::_Exit(1); }
void ChangeFileRight() {}
void UpdateConfigureFile() {}
int StartWatchdogThread(std::thread*) { return -1; }
int StartSockTerminalThread(std::thread*) { return -1; }
int StartSockKernelThread(std::thread*) { return -1; }
int StartConnCheckThread(std::thread*) { return -1; }
void thread_feeddog() {}
void thread_sock_to_terminal() {}
void thread_sock_to_kernel() {}
void thread_con_check() {}
int connect_check() { return 0; }
int AutoNTPDateTime() { return -1; }
int NTPDateTimetoServer(const char*) { return -1; }
