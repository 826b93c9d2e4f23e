// Who may reach the console: peers listed in t_terminal_man_list (when the
// table has rows), arriving on an interface numbered in enable_man_lans.
#pragma once

#include <string>

namespace web {

// Empty: allowed; else a reason key ("not_manager", "not_on_lan", "db_error").
// local is the address the connection arrived at. The gateway's own loopback
// is on no interface and always counts as a management LAN.
std::string CheckManagementAccess(const std::string& peer, const std::string& local);

}  // namespace web
