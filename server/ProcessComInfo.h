// The console's commands: the command table, confirmations and the listings.
#pragma once

#include <string>

namespace zel_server {

// Command numbers are positions in this table.
inline constexpr const char* g_szComCmd[] = {"ipconfig", "manip",    "manlans",
                                             "ipreset",  "pwdreset", "resetfactory",
                                             "shutdown", "reboot",   "help"};
inline constexpr int kCmdIpReset = 3, kCmdPwdReset = 4, kCmdResetFactory = 5, kCmdShutdown = 6,
                     kCmdReboot = 7;
inline constexpr int kAwaitAnswer = 3;
inline constexpr long kReplyMax = 10240;

extern const char* const help_msg;

// The console's state, owned by the console thread.
struct ConsoleState {
  int g_bComFirstTime = 1;
  int nNextRequest = 0;
  int nNextAction = -1;
};

// The whole reply to one line (greeting, answer or command).
std::string AnswerLine(ConsoleState* state, const std::string& line);
void OperCommand(ConsoleState* state, const std::string& line, std::string* reply);
void OperAnswerCommand(ConsoleState* state, const std::string& line, std::string* reply);
void GetIpConfig(std::string* reply);
void GetManTerminal(std::string* reply);
void GetManLans(std::string* reply);

}  // namespace zel_server
