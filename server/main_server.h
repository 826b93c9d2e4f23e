// zel_server: start-up, upgrade, gateway start/stop and the port 6061 server.
#pragma once

#include <string>

#include "terminal_frame.h"
#include "zel_conf.h"

// The supervisor's own names live in a namespace: zel_usock's units linked
// beside them have functions of the same names with other bodies.
namespace zel_server {

// The engine program, as the upgrade drop and bin_dir hold it.
inline constexpr const char* kModuleFile = "zel_module";
inline constexpr const char* kDaemonFile = "zel_usock";

// Settings read once at start, before any thread.
void SetServerConf(const zel::Conf& conf);
const zel::Conf& ServerConf();

int ServerMain(int argc, char** argv);  // the body of main()
int OpenDB();                            // 0 / -1
int GetLogParam();                       // 0 / -1
int GetDebugParam();                     // 0 / -1
int UpgradeSystem();                     // 0 done / -1 nothing pending
void UpdateConfigureFile();
int StartZEL();                          // 1
int StopZEL();                           // 1
int RestartZEL();                        // 1
// Port 6061 loop; returns only on a set-up or accept error.
int open_sock_to_terminal();
// The listening socket on [network] supervisor_port, or -1 (logged; the
// reason with the port and errno in *why when given).
int OpenSupervisorPort(std::string* why);
// The loop over a listening socket from OpenSupervisorPort; returns -1 on an accept error.
int ServeSupervisorPort(int fd);
// One request from a connected peer (peer address in network order); the reply
// byte, or 0 when the request gets none.
char HandleSupervisorRequest(const unsigned char* data, long len, unsigned peer_addr);

}  // namespace zel_server
