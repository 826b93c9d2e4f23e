// Who may reach the console: peers listed in t_terminal_man_list, arriving on
// an interface numbered in enable_man_lans. While the list is empty (the
// factory state) only connections to the management interface may manage,
// and the first login's address becomes the first listed terminal.
#pragma once

#include <string>

namespace web {

// Empty: allowed; else a reason key ("not_manager", "not_on_lan",
// "factory_lockdown", "db_error"). local is the address the connection arrived
// at; management_interface the number (as in enable_man_lans) of the interface
// that manages in the factory state. The gateway's own loopback is on no
// interface and always counts as a management LAN.
std::string CheckManagementAccess(const std::string& peer, const std::string& local, int management_interface);

// After a login from peer: in the factory state peer becomes the first
// management terminal (loopback never does). True when it was added.
bool ListFirstManager(const std::string& peer);

// Name and address of interface number n ("" when there is none).
std::string InterfaceText(int n);

}  // namespace web
