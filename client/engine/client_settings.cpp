/*
 * Loads, saves and resets the client's settings in an ini file, and decides at program start
 * whether this copy may run. Two tables tie ini keys to members, and LoadSettings, SaveSettings
 * and ResetSettings walk them; the remaining values are handled by name. The table texts are read
 * and written under one mutex, since other threads ask for the gateway address. StartupGuard uses
 * the same file for its crash flag, takes the instance lock and sets up the restart after a crash.
 * The ReadIni and WriteIni helpers work on single entries in a chosen file.
 */
#include "client_settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <mutex>

#include "notices.h"
#include "platform/autostart.h"
#include "platform/crash_restart.h"
#include "platform/data_dir.h"
#include "platform/profile_file.h"
#include "platform/single_instance.h"
#include "site_list.h"

namespace hadlex {
namespace {

constexpr const char* kValue = "VALUE";

// One row is enough to have a setting loaded, saved and reset, because those three methods reach
// the member through the pointer. The default is applied by ResetSettings, not when a key is
// missing from the file.
struct NumberKey {
  const char* key;
  int ClientSettings::*field;
  int defaultValue;
};

// The numeric keys of "Setting.ini", each the section of its own VALUE entry.
constexpr NumberKey kNumberKeys[] = {
    {"MAXTASKCOUNT", &ClientSettings::maxTasks, 1},
    {"DOUADD", &ClientSettings::doubleClickAdds, 0},
    {"ACTION", &ClientSettings::afterAll, 0},
    {"AUTORUNTASK", &ClientSettings::autoStart, 1},
    {"MAXLOGDAYS", &ClientSettings::maxLogDays, 5},
    {"CHKLOG", &ClientSettings::showLog, 1},
    {"CHKWAR", &ClientSettings::showWar, 1},
    {"CHKERR", &ClientSettings::showErr, 1},
    {"CHKSYS", &ClientSettings::showSys, 1},
    {"CREATEDATE", &ClientSettings::showCreated, 1},
    {"MODIDATE", &ClientSettings::showModified, 1},
    {"LASTDATE", &ClientSettings::showAccessed, 0},
    {"AUTORUN", &ClientSettings::startWithSystem, 0},
    {"COVER", &ClientSettings::smartOverwrite, 1},
    {"HIDEFASTCONN", &ClientSettings::hideQuickConnect, 0},
    {"HOLDUNVERIFIED", &ClientSettings::holdUnverified, 0},
};

// Has no default, as ResetSettings empties these texts. Access through this table takes TextMutex.
struct TextKey {
  const char* key;
  std::string ClientSettings::*field;
};

constexpr TextKey kTextKeys[] = {
    {"ZELIP", &ClientSettings::gatewayAddress},
    {"LOCALIP", &ClientSettings::localAddress},
};

// Guards the texts that other threads read (ZELIP) against their writers.
std::mutex& TextMutex() {
  // Created on first use, so it is ready even if a setting is read while other static objects are
  // still being constructed.
  static std::mutex mu;
  return mu;
}

std::filesystem::path IniPath(std::string_view file) {
  return DataFile(file.empty() ? std::string(kSettingFile) : std::string(file));
}

// Leading decimal number (an optional sign); false when there is none.
bool ParseNumber(const std::string& text, int& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  long v = 0;
  // from_chars does not skip blanks, hence the loop above. It stops at the first non-digit, so "
  // 12abc" gives 12, and a value outside the int range fails. On failure out is left alone, which
  // lets callers keep their earlier value.
  auto r = std::from_chars(text.data() + i, text.data() + text.size(), v);
  if (r.ec != std::errc() || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

std::optional<std::string> Read(const std::filesystem::path& file, const char* section,
                                const char* key = kValue) {
  return ReadProfileString(file, section, key);
}

std::string ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty result means the link could not be read; StartupGuard then falls back to argv[0].
  return ec ? std::string() : p.string();
}

}  // namespace

std::filesystem::path ClientSettings::File() const { return file.empty() ? IniPath({}) : file; }

void ClientSettings::LoadSettings() {
  const auto path = File();
  for (const auto& k : kNumberKeys) {
    int v;
    // A missing or non-numeric entry leaves the member as it was. Ranges are not checked here;
    // TaskLimit does that for maxTasks when it is asked.
    if (auto text = Read(path, k.key); text && ParseNumber(*text, v)) this->*k.field = v;
  }
  for (const auto& k : kTextKeys) {
    if (auto text = Read(path, k.key)) {
      std::lock_guard g(TextMutex());
      this->*k.field = *text;
    }
  }
  int v;
  if (auto text = Read(path, "EXCEPTION"); text && ParseNumber(*text, v)) exceptionFlag = v;
  if (auto text = Read(path, "LOCALPATH")) localPath = *text;
  if (auto text = Read(path, "LAST", "NAME")) last.name = *text;
  if (auto text = Read(path, "LAST", "IP")) last.ip = *text;
  // Saving writes "NULL" for an empty user name, and this turns it back. A user really called NULL
  // would therefore load as empty.
  if (auto text = Read(path, "LAST", "USER")) last.user = *text == "NULL" ? std::string() : *text;
  if (auto text = Read(path, "LAST", "PASS")) last.password = PlainPassword(*text);
  // Each start shows the quick-connect bar.
  hideQuickConnect = 0;
}

bool ClientSettings::SaveSettings() const {
  const auto path = File();
  bool ok = true;
  // The &= operator does not short-circuit, so one failed write lowers the result but the
  // remaining keys are still written.
  for (const auto& k : kNumberKeys) ok &= WriteProfileString(path, k.key, kValue, std::to_string(this->*k.field));
  for (const auto& k : kTextKeys) {
    std::string value;
    {
      std::lock_guard g(TextMutex());
      // Copied under the lock and written after its release, so readers of the address do not wait
      // for the disk.
      value = this->*k.field;
    }
    ok &= WriteProfileString(path, k.key, kValue, value);
  }
  ok &= WriteProfileString(path, "LOCALPATH", kValue, localPath);
  ok &= WriteProfileString(path, "LAST", "NAME", last.name);
  ok &= WriteProfileString(path, "LAST", "IP", last.ip);
  ok &= WriteProfileString(path, "LAST", "USER", last.user.empty() ? "NULL" : last.user);
  std::string pass = StoredPassword(last.password);
  // Never fall back to the clear text when the password cannot be sealed.
  ok &= !pass.empty() && WriteProfileString(path, "LAST", "PASS", pass);
  return ok;
}

void ClientSettings::ResetSettings() {
  // The table loop would set this back to its default of 0, so it is saved and restored around it.
  // The local path and the last connection are not touched, and nothing reaches the file until
  // SaveSettings is called.
  int keepDoubleClick = doubleClickAdds;
  for (const auto& k : kNumberKeys) this->*k.field = k.defaultValue;
  {
    std::lock_guard g(TextMutex());
    for (const auto& k : kTextKeys) (this->*k.field).clear();
  }
  doubleClickAdds = keepDoubleClick;
}

std::string ClientSettings::GatewayAddress() const {
  std::lock_guard g(TextMutex());
  // Returns a copy made under the lock; a reference would be read after the lock is gone.
  return gatewayAddress;
}

void ClientSettings::SetGatewayAddress(std::string address) {
  std::lock_guard g(TextMutex());
  gatewayAddress = std::move(address);
}

// An out-of-range value falls back to 1 and is not clamped to the nearest bound: 9 gives 1, not 5.
int ClientSettings::TaskLimit() const { return maxTasks >= 1 && maxTasks <= 5 ? maxTasks : 1; }

ClientSettings& Settings() {
  static ClientSettings settings;
  return settings;
}

std::string ReadIni(std::string_view section, std::string_view key, std::string_view file,
                    std::string_view fallback) {
  auto v = ReadProfileString(IniPath(file), section, key);
  return v ? *v : std::string(fallback);
}

int ReadIniInt(std::string_view section, std::string_view key, std::string_view file, int fallback) {
  auto v = ReadProfileString(IniPath(file), section, key);
  int n;
  // Both a missing entry and one without a leading number give the fallback; n is read only after
  // ParseNumber has set it.
  return v && ParseNumber(*v, n) ? n : fallback;
}

bool WriteIni(std::string_view section, std::string_view key, std::string_view value, std::string_view file) {
  return WriteProfileString(IniPath(file), section, key, value);
}

bool WriteIniInt(std::string_view section, std::string_view key, int value, std::string_view file) {
  return WriteIni(section, key, std::to_string(value), file);
}

int IsValidIPv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (s.empty() || inet_aton(s.c_str(), &a) == 0) return 0;
  char back[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, back, sizeof back)) return 0;
  return s == back ? 1 : 0;
}

const char* CheckSettingsInput(int maxLogDays, std::string_view gatewayAddress) {
  // Returns the message of the first check that fails, or null when both pass. An empty address
  // counts as invalid. The range agrees with the one in which the activity log prunes its files.
  if (maxLogDays < 0 || maxLogDays > 31) return kMsgLogDaysRange;
  if (!IsValidIPv4(gatewayAddress)) return kMsgBadGatewayAddress;
  return nullptr;
}

bool SetStartWithSystem(bool on) { return SetAutostartEntry(on, ProgramPath()); }

bool StartupGuard(int argc, char** argv, NoticeSink* sink) {
  ClientSettings& s = Settings();
  const auto path = s.File();
  bool afterCrash = StartedAfterCrash(argc, argv);
  int flag = 0;
  if (auto text = Read(path, "EXCEPTION"); text) ParseNumber(*text, flag);
  // Either the stored flag or the start argument marks a start after a crash. A flag that is
  // missing or unreadable stays 0, an ordinary start.
  if (afterCrash) flag = 1;
  // Taken even after a crash, so that a copy started next is refused.
  const bool free = HoldInstanceLock(path.parent_path());
  // A held lock refuses an ordinary start only. With a nonzero flag the program goes on even if
  // the lock was not obtained.
  if (flag == 0 && !free) {
    if (sink) sink->ShowMessage(kMsgAlreadyRunning, kTitleInfo);
    return false;
  }
  // Cleared once the start is accepted, so that the next ordinary start is again subject to the
  // lock.
  WriteProfileString(path, "EXCEPTION", kValue, "0");
  s.exceptionFlag = 0;

  std::vector<std::string> args;
  std::string self = ProgramPath();
  args.push_back(self.empty() && argc > 0 ? std::string(argv[0]) : self);
  for (int i = 1; i < argc; ++i) {
    // The crash marker is left out of the list given to InstallCrashRestart, which then holds the
    // program path and the other arguments in their order.
    if (std::string_view(argv[i]) != kAfterCrashArg) args.emplace_back(argv[i]);
  }
  InstallCrashRestart(args);
  return true;
}

}  // namespace hadlex
