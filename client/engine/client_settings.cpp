#include "client_settings.h"

namespace hadlex {

std::filesystem::path ClientSettings::File() const { return file; }
void ClientSettings::LoadSettings() {}
bool ClientSettings::SaveSettings() const { return false; }
void ClientSettings::ResetSettings() {}
int ClientSettings::TaskLimit() const { return 1; }
ClientSettings& Settings() { static ClientSettings s; return s; }
std::string ReadIni(std::string_view, std::string_view, std::string_view, std::string_view f) { return std::string(f); }
int ReadIniInt(std::string_view, std::string_view, std::string_view, int f) { return f; }
bool WriteIni(std::string_view, std::string_view, std::string_view, std::string_view) { return false; }
bool WriteIniInt(std::string_view, std::string_view, int, std::string_view) { return false; }
int IsValidIPv4(std::string_view) { return 0; }
const char* CheckSettingsInput(int, std::string_view) { return nullptr; }
bool SetStartWithSystem(bool) { return false; }
bool StartupGuard(int, char**, NoticeSink*) { return true; }

}  // namespace hadlex
