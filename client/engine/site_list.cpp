#include "site_list.h"

#include <fstream>
#include <sstream>

#include "activity_log.h"
#include "client_settings.h"
#include "notices.h"
#include "platform/data_dir.h"
#include "platform/protected_password.h"

namespace hadlex {
namespace {

// Fields are split at blanks, so none may hold one (a line end would also
// break the file).
bool HasBlank(const std::string& s) { return s.find_first_of(" \t\r\n") != std::string::npos; }

}  // namespace

std::string StoredPassword(const std::string& plain) {
  if (plain.empty()) return "NULL";
  auto sealed = ProtectPassword(plain);
  return sealed ? *sealed : std::string();
}

std::string PlainPassword(const std::string& stored) {
  if (stored.empty() || stored == "NULL") return {};
  if (auto plain = UnprotectPassword(stored)) return *plain;
  // A sealed value that no longer opens gives no password; anything else that
  // is not Base64 is taken as it stands.
  if (std::string_view(stored).starts_with(kProtectedPrefix)) return {};
  return stored;
}

const char* CheckSite(const SiteRecord& site, bool adding, int currentCount) {
  if (!IsValidIPv4(site.host)) return kMsgSiteBadAddress;
  if (site.siteName.empty()) return kMsgSiteNoName;
  if (adding && currentCount >= kMaxSites) return kMsgSiteListFull;
  if (HasBlank(site.siteName)) return kMsgSiteNameSpace;
  if (HasBlank(site.host)) return kMsgSiteAddressSpace;
  if (HasBlank(site.user)) return kMsgSiteUserSpace;
  if (HasBlank(site.password)) return kMsgSitePasswordSpace;
  return nullptr;
}

SiteList::SiteList(std::filesystem::path file, ActivityLog* log, NoticeSink* sink)
    : file_(std::move(file)), log_(log), sink_(sink) {}

std::filesystem::path SiteList::File() const { return file_.empty() ? DataFile(kSitesFile) : file_; }

std::string SiteList::FormatLine(const SiteRecord& site) {
  std::string pass = StoredPassword(site.password);
  if (pass.empty()) return {};
  return site.siteName + " " + site.host + " " + (site.user.empty() ? "NULL" : site.user) + " " + pass;
}

bool SiteList::ParseLine(const std::string& raw, SiteRecord& site) {
  // Lines are read whole: a sealed password makes them longer than they were.
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream in(line);
  std::string f[4];
  for (auto& s : f) {
    if (!(in >> s)) return false;
  }
  site = SiteRecord{};
  site.siteName = f[0];
  site.host = f[1];
  site.user = f[2] == "NULL" ? std::string() : f[2];
  site.password = PlainPassword(f[3]);
  return true;
}

void SiteList::LoadSites() {
  sites_.clear();
  std::ifstream in(File(), std::ios::binary);
  std::string line;
  while (in && std::getline(in, line) && static_cast<int>(sites_.size()) < kMaxSites) {
    SiteRecord s;
    if (ParseLine(line, s)) sites_.push_back(std::move(s));
  }
}

bool SiteList::SaveSites() const {
  std::string text;
  for (const auto& s : sites_) {
    std::string line = FormatLine(s);
    if (line.empty()) return false;  // the password could not be sealed
    text += line + "\n";
  }
  auto path = File();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

void SiteList::Changed() {
  if (!SaveSites() && log_) log_->Write("保存站点文件[" + File().string() + "]失败!", kLevelErr);
  if (sink_) sink_->SitesChanged();
}

const char* SiteList::AddSite(const SiteRecord& site) {
  if (const char* why = CheckSite(site, true, static_cast<int>(sites_.size()))) return why;
  sites_.push_back(site);
  sites_.back().siteType = kSiteTypeSmb;
  Changed();
  return nullptr;
}

const char* SiteList::ModifySite(int index, const SiteRecord& site) {
  if (index < 0 || index >= static_cast<int>(sites_.size())) return kMsgSiteSelectToModify;
  if (const char* why = CheckSite(site, false, static_cast<int>(sites_.size()))) return why;
  sites_[index] = site;
  sites_[index].siteType = kSiteTypeSmb;
  Changed();
  return nullptr;
}

bool SiteList::DeleteSite(int index) {
  if (index < 0 || index >= static_cast<int>(sites_.size())) return false;
  if (log_) log_->Write("用户执行删除站点[" + sites_[index].siteName + "]操作", kLevelSys);
  sites_.erase(sites_.begin() + index);
  Changed();
  return true;
}

}  // namespace hadlex
