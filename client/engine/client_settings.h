// The client's options ("Setting.ini"), one process-wide instance.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hadlex {

class ActivityLog;
class NoticeSink;

inline constexpr const char* kSettingFile = "Setting.ini";
inline constexpr const char* kSitesFile = "Sites.ini";

// Messages of the settings checks.
inline constexpr const char* kMsgTaskCountRestart = "修改并发数设置要重启软件才能生效。";
inline constexpr const char* kMsgLogDaysRange = "日志最大保存天数:请输入0~31天的合法范围。";
inline constexpr const char* kMsgBadGatewayAddress = "您输入的ZEL网关地址不是合法的IP地址。";
inline constexpr const char* kMsgNoGatewayAddress = "请在[设置]-[选项]中设置ZEL网关的IP地址!";
inline constexpr const char* kMsgAlreadyRunning = "任务管理器中已经存在该进程...";
inline constexpr const char* kMsgResetConfirm = "您确认要重置所有的设置?";

// The remote site connected at the last exit (section LAST).
struct LastSite {
  std::string name, ip, user, password;  // password in the clear in memory
};

struct ClientSettings {
  int maxTasks = 1;            // MAXTASKCOUNT
  int doubleClickAdds = 0;     // DOUADD
  int afterAll = 0;            // ACTION
  int autoStart = 1;           // AUTORUNTASK
  int maxLogDays = 5;          // MAXLOGDAYS
  int showLog = 1;             // CHKLOG
  int showWar = 1;             // CHKWAR
  int showErr = 1;             // CHKERR
  int showSys = 1;             // CHKSYS
  int showCreated = 1;         // CREATEDATE
  int showModified = 1;        // MODIDATE
  int showAccessed = 0;        // LASTDATE
  int startWithSystem = 0;     // AUTORUN
  int smartOverwrite = 1;      // COVER
  std::string gatewayAddress;  // ZELIP; once other threads run, set through SetGatewayAddress
  int hideQuickConnect = 0;    // HIDEFASTCONN
  int holdUnverified = 0;      // HOLDUNVERIFIED: "没有网关验证时不传输"
  std::string localAddress;    // LOCALIP

  // Kept in memory only.
  std::string adapterDescription;
  int adapterIndex = 0;

  // Other sections of the file.
  int exceptionFlag = 0;       // EXCEPTION
  std::string localPath;       // LOCALPATH
  LastSite last;               // LAST

  // The file these settings are read from and written to; empty means
  // ProgramFolder()/Setting.ini.
  std::filesystem::path file;

  std::filesystem::path File() const;
  // Missing entries keep their defaults; HIDEFASTCONN is cleared after loading.
  void LoadSettings();
  // Writes every key of the table, EXCEPTION, LOCALPATH and LAST. False when
  // the file cannot be written.
  bool SaveSettings() const;
  // Defaults of the table; DOUADD unchanged.
  void ResetSettings();
  // MAXTASKCOUNT clamped to 1..5 for the queue.
  int TaskLimit() const;
  // ZELIP as the heartbeat and the pool read it while a dialog may change it.
  std::string GatewayAddress() const;
  void SetGatewayAddress(std::string address);
};

// The process-wide settings.
ClientSettings& Settings();

// Profile access in the data folder: an empty file name means "Setting.ini".
std::string ReadIni(std::string_view section, std::string_view key, std::string_view file = {},
                    std::string_view fallback = {});
int ReadIniInt(std::string_view section, std::string_view key, std::string_view file = {},
               int fallback = 0);
bool WriteIni(std::string_view section, std::string_view key, std::string_view value,
              std::string_view file = {});
bool WriteIniInt(std::string_view section, std::string_view key, int value,
                 std::string_view file = {});

// 1 when the text converts to an IPv4 address and back to the same text.
int IsValidIPv4(std::string_view text);

// The settings dialog's OK check of the two checked values: nullptr when both
// are acceptable, else the message to show (title "警告").
const char* CheckSettingsInput(int maxLogDays, std::string_view gatewayAddress);

// Start with the desktop session; applied after the settings dialog's OK.
bool SetStartWithSystem(bool on);

// Start-up before anything else: the one-instance check (skipped after a
// crash), EXCEPTION := 0 (1 after a crash), the crash handler. Returns false
// when another copy runs; the box has then been shown through `sink`.
bool StartupGuard(int argc, char** argv, NoticeSink* sink);

}  // namespace hadlex
