// The administrative commands of the command port (every type but 1 and 16).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "db/db_access.h"
#include "db/db_schema.h"
#include "debuglog.h"
#include "main_u.h"
#include "system.h"
#include "system_uk.h"
#include "terminal_reply.h"
#include "usr_to_kernel.h"
#include "usr_to_terminal.h"
#include "zel_codes.h"
#include "zel_proc.h"

namespace {

// GetHostConf, DebugText and the command results all end in this one log call, since the replies
// themselves carry only "1" or "0" for most commands.
void Debug(const std::string& text) { WriteUserDebugLog(text.c_str()); }

// Does no length check of its own, so each caller first refuses a request with len below 4.
int32_t FirstInt(const TerminalFrame* req) { return DecodeTerminalInt(*req); }

// The first len data bytes (at most max) as text, ending at the first NUL.
std::string DataText(const TerminalFrame* req, int max) {
  // A negative len becomes 0 and a long one is cut to max or the frame's buffer, whichever is
  // smaller: len 40 with max 25 reads 25 bytes.
  int n = std::clamp(static_cast<int>(req->len), 0, std::min(max, kTerminalDataSize));
  return std::string(req->data, strnlen(req->data, static_cast<size_t>(n)));
}

// ntpdate takes the server as a word of its own; refuse anything that could read as an option.
bool IsServerName(const std::string& s) {
  // A leading dash would make ntpdate take the word as an option; a dash further in is fine, as in
  // host names.
  if (s.empty() || s[0] == '-') return false;
  // The cast matters because isalnum is undefined for a negative char. Colons are let through for
  // IPv6 addresses.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return false;
  return true;
}

// Code 2 means the database failed, so the connection id and its last error are logged; another
// code is logged as it is.
void LogRefreshFailure(const char* prefix_db, const char* prefix_other, int res) {
  if (res == 2) Debug(DebugText("%s db id=%u,error code=%u", prefix_db, GetMysqlID(), GetMysqlErrno()));
  else Debug(DebugText("%s error code=%u", prefix_other, static_cast<unsigned>(res)));
}

// A full refresh answered "1" or "0", with its debug line.
void RefreshAndReply(int sock, const char* ok_text, const char* fail_db, const char* fail_other) {
  // The refresh finishes before the reply goes out, so a "1" tells the terminal that the rules
  // were already reloaded.
  int res = RefreshRules();
  ReplyOk(sock, res == 0);
  if (res == 0) Debug(ok_text);
  else LogRefreshFailure(fail_db, fail_other, res);
}

// The route fields of a "dst|mask|gw|dev" text; false when fewer than four.
bool RouteFromText(const TerminalFrame* req, RouteInfo* r) {
  std::string text = DataText(req, kTerminalDataSize);
  TokenSlot fields[4];
  // Zeroed slots leave a short field padded with NULs for the fixed-size copies below.
  std::memset(fields, 0, sizeof fields);
  if (ConvertCharArraytoCharArray(text.c_str(), '|', fields, 4, 0) < 4) return false;
  *r = RouteInfo{};
  // Each copy stops one byte short of the field size, and the cleared struct supplies the final
  // NUL. A longer field is cut.
  std::memcpy(r->dst, fields[0], kRouteFieldSize - 1);
  std::memcpy(r->netmask, fields[1], kRouteFieldSize - 1);
  std::memcpy(r->gateway, fields[2], kRouteFieldSize - 1);
  std::memcpy(r->device, fields[3], kRouteFieldSize - 1);
  return true;
}

}  // namespace

// The outcome travels only in the reply; the return value is 0 on success and failure alike.
int Process_Pause(const TerminalFrame* req, int sock) {
  if (req->len < 4) {
    Reply(sock, "0");
    return 0;
  }
  int32_t v = FirstInt(req);
  if (SendKernelValue(MSG_PAUSE, v) != 0) {
    Reply(sock, "0");
    return 0;
  }
  // Set only after the kernel took the value, so the daemon's own flag does not claim a pause that
  // was never delivered.
  g_bPauseMonitor = v;
  Reply(sock, "1");
  Debug(DebugText("Send pause(%d) command to kernel success! ", v));
  return 0;
}

int Process_ResetRules(const TerminalFrame* req, int sock) {
  if (req->len < 4) {
    Reply(sock, "0");
    return 0;
  }
  // The request's integer is passed on unchanged as the argument of the reset message.
  bool ok = SendKernelValue(MSG_RESET, FirstInt(req)) == 0;
  ReplyOk(sock, ok);
  Debug(ok ? "send reset command  to kernel success!" : "send reset command to kernel fail!");
  return 0;
}

int Process_RefreshRules(const TerminalFrame*, int sock) {
  RefreshAndReply(sock, "refresh success!", "refresh fail!", "refresh fail!");
  return 0;
}

int Process_ModifySysTime(const TerminalFrame* req, int sock) {
  if (req->len < 1) {
    Reply(sock, "0");
    return 0;
  }
  // At most 25 bytes are taken as the time text, ending earlier at a NUL.
  ReplyOk(sock, SetSystemTime(DataText(req, 25).c_str()) == 0);
  return 0;
}

int Process_ModifyNet(const TerminalFrame* req, int sock) {
  // The whole struct must have arrived before it is copied; bytes beyond it are ignored.
  if (req->len < static_cast<int>(sizeof(LocalNetInfo))) {
    Reply(sock, "0");
    return 0;
  }
  LocalNetInfo info;
  std::memcpy(&info, req->data, sizeof info);
  // Success is 1 here, unlike the calls in this file that report it as 0.
  bool ok = ModifiedLocalIpInfo(&info) == 1;
  ReplyOk(sock, ok);
  Debug(ok ? "modify net configure success!" : "modify net configure fail!");
  return 0;
}

// The reply reports the reset alone. Once the database is back at factory state the answer is "1",
// even if the following rule refresh fails; that failure shows only in the debug log.
int Process_ResetFactory(const TerminalFrame*, int sock) {
  int res = ResetToFactorySet(DB_WHO_USER);
  if (res != 0) {
    Reply(sock, "0");
    if (res == 2)
      Debug(DebugText("reset to factory configure fail! db id=%u,error code=%u", GetMysqlID(),
                      GetMysqlErrno()));
    else
      Debug(DebugText("reset to factory configure fail! error code=%u", static_cast<unsigned>(res)));
    return 0;
  }
  Debug("reset factory configure success!");
  int r = RefreshRules();
  if (r == 2)
    Debug(DebugText("reset factory configure,but refresh rules fail! db error code=%u", GetMysqlErrno()));
  else if (r != 0)
    Debug(DebugText("reset factory configure,but refresh rules fail! error code=%d", r));
  Reply(sock, "1");
  return 0;
}

int Process_ImpCfg(const TerminalFrame* req, int sock) {
  if (req->len < 4) {
    Reply(sock, "0");
    return 0;
  }
  Debug("Receive Import Configure Command!");
  // A nonzero first integer asks for a network restart, which is started before the rules are
  // refreshed. The reply depends on the refresh only.
  if (FirstInt(req) != 0) {
    zel::ProcOptions opts;
    opts.quiet = true;
    zel::RunProgram(GetHostConf().Argv("commands", "networking_restart"), opts);
    Debug("Import config,restart network!");
  }
  RefreshAndReply(sock, "Import config ,refresh rules success!", "Import config ,refresh rules fail!",
                  "Import config ,refresh rules fail! ");
  return 0;
}

int Process_NTPTime(const TerminalFrame* req, int sock) {
  if (req->len < 1) {
    Reply(sock, "0");
    return 0;
  }
  std::string server = DataText(req, 25);
  // The name check comes first and short-circuits, so a refused name is answered "0" without a
  // synchronisation attempt.
  ReplyOk(sock, IsServerName(server) && NTPDateTimetoServer(server.c_str()) == 0);
  return 0;
}

int Process_RouteAdd(const TerminalFrame* req, int sock) {
  RouteInfo r;
  if (!RouteFromText(req, &r)) return 0;
  // Nonzero means the route was added. A text with fewer than four fields has already ended the
  // command without a reply.
  bool ok = AddOneRouteInfo(&r) != 0;
  ReplyOk(sock, ok);
  Debug(ok ? "add one route success!" : "add one route fail!");
  return 0;
}

int Process_RouteDel(const TerminalFrame* req, int sock) {
  RouteInfo r;
  if (!RouteFromText(req, &r)) return 0;
  // Uses the same four-field text and the same nonzero-is-success result as adding a route.
  bool ok = deleteOneRouteInfo(&r) != 0;
  ReplyOk(sock, ok);
  Debug(ok ? "delete one route success!" : "delete one route fail!");
  return 0;
}

int Process_RouteRequest(const TerminalFrame*, int sock) {
  std::string text;
  {
    // Held only while the shared table is copied into text; the inner block releases it before the
    // reply, so a slow terminal cannot hold up other users of the table.
    auto lock = LockHostTables();
    const RouteInfo* routes = GetRouteInfoObj();
    int n = GetRouteInfoCnt();
    for (int i = 0; i < n; ++i) {
      const RouteInfo& r = routes[i];
      // The bounded length keeps the read inside 20 bytes even if a field has no NUL.
      std::string one = std::string(r.dst, strnlen(r.dst, 20)) + "|" +
                        std::string(r.netmask, strnlen(r.netmask, 20)) + "|" +
                        std::string(r.gateway, strnlen(r.gateway, 20)) + "|" +
                        std::string(r.device, strnlen(r.device, 20));
      std::string next = text.empty() ? one : text + ";" + one;
      // The text stops at a whole route: with 1000 bytes collected, a separator and a 30-byte
      // route would make 1031, so that route and the later ones are left out.
      if (next.size() > 1023) break;
      text = std::move(next);
    }
  }
  Reply(sock, text.empty() ? "0" : text.c_str());
  return 0;
}

int Process_RepairDBRequest(const TerminalFrame* req, int sock) {
  std::string name = DataText(req, 99);
  // An empty table name ends the command with no reply.
  if (name.empty()) return 0;
  ReplyOk(sock, repair_table(name.c_str()) == 0);
  return 0;
}
