#include "ProcessComInfo.h"

#include <cstring>
#include <sstream>

#include "db/db_access.h"
#include "db/db_rules.h"
#include "debuglog.h"
#include "zel_proc.h"
#include "system.h"

namespace zel_server {
namespace {

constexpr const char* kPrompt = "zel:";

void Log(const std::string& text) { WriteServerDebugLog(text.c_str()); }

void Ask(ConsoleState* s, int action, const char* what, std::string* reply) {
  *reply = std::string("Are you sure to ") + what + "? Answer 'Y'to reset and 'N' to cancel.\r\n" + kPrompt;
  s->nNextRequest = kAwaitAnswer;
  s->nNextAction = action;
}

void RunShell(ConsoleState* s, const std::string& line, std::string* reply) {
  // Running what was typed is the console's job: a shell, with the daemon's rights.
  zel::ProcOptions o;
  o.capture_limit = kReplyMax + 1;
  zel::ProcResult r = zel::RunProgram({"/bin/sh", "-c", line}, o);
  Log("com:system cmd-" + line);
  *reply = r.output + "\r\n" + kPrompt;
  s->nNextRequest = 0;
  s->nNextAction = -1;
}

}  // namespace

const char* const help_msg =
    "Commands:\r\n"
    "       manip   Display all terminal manage IP address\r\n"
    "     manlans   Display all manageable Ethernet interface\r\n"
    "    ipconfig   Display Ethernet card settings\r\n"
    "     ipreset   Reset Ethernet ip to factory settings\r\n"
    "     pwdreset  Reset login password to [sorbu]\r\n"
    "resetfactory   Reset system configuration to factory settings[including Ethernet ip]\r\n"
    "      reboot   Reboot system now\r\n"
    "    shutdown   Shutdown the system\r\n"
    "        help   Show all commands\r\n";

void GetIpConfig(std::string* reply) {
  GetLocalNetCfg();
  auto lock = LockHostTables();
  const LocalNetInfo* t = GetLocalNetInfoObj();
  int n = GetLocalNetInfoCnt();
  for (int i = 0; i < n; ++i) {
    *reply += DebugText("%s\r\nip %s\r\nmask %s\r\ngateway %s\r\n\r\n", t[i].name, t[i].ip,
                        t[i].netmask, t[i].gateway);
  }
  *reply += kPrompt;
}

void GetManTerminal(std::string* reply) {
  std::vector<std::string> ips;
  if (GetManTerminalFromDB(&ips) < 0) {
    *reply = DebugText("error code=%d\r\n%s", 2, kPrompt);
    Log(DebugText("com:get man terminal  fail! error code=%d,db error:%u", 2, GetMysqlErrno()));
    return;
  }
  *reply = "Manageable terminal ip list:\r\n";
  for (size_t i = 0; i < ips.size(); ++i) *reply += DebugText("(%d) %s\r\n", int(i + 1), ips[i].c_str());
  *reply += std::string("\r\n") + kPrompt;
  Log("com:get man terminal success");
}

void GetManLans(std::string* reply) {
  char lans[256] = {};
  if (GetManLansFromDB(lans, sizeof lans) < 0) {
    *reply = DebugText("error code=%d\r\n%s", 2, kPrompt);
    Log(DebugText("com:get man lans fail! error code=%d,db error:%u", 2, GetMysqlErrno()));
    return;
  }
  *reply = "Manageable LAN port:\r\n";
  std::stringstream ss(lans);
  std::string item;
  while (std::getline(ss, item, ';')) {
    if (item.empty()) continue;
    *reply += DebugText(" LAN%d  ", std::atoi(item.c_str()));
  }
  *reply += std::string("\r\n") + kPrompt;
  Log("com:get man lans success");
}

void OperCommand(ConsoleState* s, const std::string& line, std::string* reply) {
  int cmd = -1;
  for (int i = 0; i < int(std::size(g_szComCmd)); ++i)
    if (line == g_szComCmd[i]) cmd = i;
  switch (cmd) {
    case 0:
      reply->clear();
      GetIpConfig(reply);
      Log("com:get ipconfig");
      break;
    case 1: GetManTerminal(reply); break;
    case 2: GetManLans(reply); break;
    case kCmdIpReset: Ask(s, cmd, "reset ip", reply); break;
    case kCmdPwdReset: Ask(s, cmd, "reset password", reply); break;
    case kCmdResetFactory: Ask(s, cmd, "reset system", reply); break;
    case kCmdShutdown: Ask(s, cmd, "shutdown system", reply); break;
    case kCmdReboot: Ask(s, cmd, "restart system", reply); break;
    case 8: *reply = std::string(help_msg) + "\r\n" + kPrompt; break;
    default: RunShell(s, line, reply); break;
  }
}

void OperAnswerCommand(ConsoleState* s, const std::string& line, std::string* reply) {
  int action = s->nNextAction;
  s->nNextRequest = 0;
  s->nNextAction = -1;
  if (line != "Y" && line != "y") {
    *reply = kPrompt;
    return;
  }
  const std::string tail = std::string("\r\n") + kPrompt;
  switch (action) {
    case kCmdIpReset: {
      bool ok = IpReset() == 1;
      *reply = (ok ? "ip reset successfully!" : "ip reset fail!") + tail;
      Log(ok ? "com:ip reset success!" : "com:ip reset fail!");
      break;
    }
    case kCmdPwdReset: {
      bool ok = PwdReset(DB_WHO_SERVER) == 0;
      *reply = (ok ? "password reset successfully!" : "password reset fail!") + tail;
      Log(ok ? "com:password reset success!" : "com:password reset fail!");
      break;
    }
    case kCmdResetFactory: {
      int r = ResetToFactorySet(DB_WHO_SERVER);
      if (r == 0) {
        *reply = "reset to factory success!" + tail;
        Log("com:reset to factory success!");
      } else {
        *reply = DebugText("reset to factory fail! error code:%d", r) + tail;
        Log(r == 2 ? DebugText("com:reset to factory fail! db id=%u,error code=%u", GetMysqlID(),
                               GetMysqlErrno())
                   : DebugText("com:reset to factory fail! error code=%d", r));
      }
      break;
    }
    case kCmdShutdown:
      reply->clear();
      Log("com:shutdown system");
      ShutdownSystem();
      break;
    case kCmdReboot:
      reply->clear();
      Log("com:restart system");
      RestartSystem();
      break;
    default: *reply = kPrompt; break;
  }
}

std::string AnswerLine(ConsoleState* s, const std::string& line) {
  std::string reply;
  if (s->g_bComFirstTime) {
    reply = std::string("Welcome to ZEL!\r\n") + help_msg + "\r\n" + kPrompt;
    s->nNextRequest = 0;
    s->nNextAction = -1;
    s->g_bComFirstTime = 0;
  } else if (s->nNextRequest) {
    OperAnswerCommand(s, line, &reply);
  } else {
    OperCommand(s, line, &reply);
  }
  return reply;
}

}  // namespace zel_server
