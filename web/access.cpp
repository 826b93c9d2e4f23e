#include "access.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "db/db_rules.h"
#include "db_stmt.h"
#include "system.h"
#include "system_uk.h"

namespace web {
namespace {

// "::ffff:a.b.c.d" as the listening socket may report it.
std::string Plain4(const std::string& a) { return a.rfind("::ffff:", 0) == 0 ? a.substr(7) : a; }

// After ntohl the first octet is in the top 8 bits, so every 127.x.x.x matches; unparsable text
// gives false.
bool IsLoopback(const std::string& a) {
  in_addr x{};
  return inet_pton(AF_INET, a.c_str(), &x) == 1 && (ntohl(x.s_addr) >> 24) == 127;
}

}  // namespace

std::string CheckManagementAccess(const std::string& peer_in, const std::string& local_in, int management_interface) {
  std::string peer = Plain4(peer_in), local = Plain4(local_in);
  std::vector<std::string> managers;
  int n = GetManTerminalFromDB(&managers);
  if (n < 0) return "db_error";
  if (n > 0) {
    bool listed = false;
    for (const std::string& m : managers) listed = listed || IfIPMatch3(m.c_str(), peer.c_str()) == 1;
    if (!listed) return "not_manager";
  }
  if (IsLoopback(local)) return {};
  std::vector<LocalNetInfo> table(kMaxLocalNets);
  int nets = GetLocalHostIP(table.data());
  // Arrived at: the number of the interface holding the local address (0: none).
  int at = 0;
  for (int i = 0; i < nets && at == 0; ++i)
    if (IfIPMatch3(table[static_cast<size_t>(i)].ip, local.c_str()) == 1) at = i + 1;
  // Nobody is listed yet: not the whole world, only the management interface.
  if (n == 0 && at != management_interface) return "factory_lockdown";
  char lans[64] = {};
  int found = GetManLansFromDB(lans, sizeof lans);
  if (found < 0) return "db_error";
  if (found == 0) return {};  // no settings row: the factory value '1;2;3;4' is not enforced on nothing
  int32_t numbers[15] = {};
  int count = ConvertCharArraytoLongArray(lans, ';', numbers, 15);
  for (int k = 0; k < count && at != 0; ++k)
    if (numbers[k] == at) return {};
  return "not_on_lan";
}

bool ListFirstManager(const std::string& peer_in) {
  std::string peer = Plain4(peer_in);
  if (IsLoopback(peer) || !DbUsable()) return false;
  long added = 0;
  // One statement: two first logins at once list one of them.
  if (StmtExec("INSERT INTO t_terminal_man_list (terminal_ip, row_version, row_changed_by)"
               " SELECT ?, 1, 'first login' FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM t_terminal_man_list)",
               {peer}, &added) != 0)
    return false;
  return added > 0;
}

std::string InterfaceText(int n) {
  std::vector<LocalNetInfo> table(kMaxLocalNets);
  int nets = GetLocalHostIP(table.data());
  if (n < 1 || n > nets) return {};
  const LocalNetInfo& l = table[static_cast<size_t>(n - 1)];
  return std::string(l.name) + " " + l.ip;
}

}  // namespace web
