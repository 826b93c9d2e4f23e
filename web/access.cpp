/*
 * Decides whether a console connection is admitted by two tests in turn: the peer against the
 * manager list, then the arrival address against the numbered local interfaces. Both addresses
 * first lose an IPv4-mapped prefix. The failed test supplies the reason key, and a database
 * failure refuses access.
 */
#include "access.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "db/db_rules.h"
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

std::string CheckManagementAccess(const std::string& peer_in, const std::string& local_in) {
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
  char lans[64] = {};
  int found = GetManLansFromDB(lans, sizeof lans);
  if (found < 0) return "db_error";
  if (found == 0) return {};  // no settings row: the factory value '1;2;3;4' is not enforced on nothing
  int32_t numbers[15] = {};
  int count = ConvertCharArraytoLongArray(lans, ';', numbers, 15);
  std::vector<LocalNetInfo> table(kMaxLocalNets);
  int nets = GetLocalHostIP(table.data());
  for (int i = 0; i < nets; ++i) {
    if (IfIPMatch3(table[static_cast<size_t>(i)].ip, local.c_str()) != 1) continue;
    // Stored numbers count from 1: a match at table[1] needs a 2 in the list.
    for (int k = 0; k < count; ++k)
      if (numbers[k] == i + 1) return {};
  }
  return "not_on_lan";
}

}  // namespace web
