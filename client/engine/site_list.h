// The remote sites ("Sites.ini"): up to 10, in insertion order.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hadlex {

class ActivityLog;
class NoticeSink;

inline constexpr int kMaxSites = 10;
inline constexpr int kSiteTypeSmb = 3;

// One site; a transfer side carries a copy of it.
struct SiteRecord {
  std::string siteName;
  std::string host;      // IPv4 text, or "localhost"
  std::string user;      // empty for none (stored as "NULL")
  std::string password;  // in the clear in memory; sealed on disk
  int port = 0;
  int flags = 0;
  int siteType = kSiteTypeSmb;
  std::string folder;
  int extra = 0;
};

// Site manager messages.
inline constexpr const char* kMsgSiteBadAddress = "非法的IP地址，请输入类似于[192.168.0.2]的合法IP地址。";
inline constexpr const char* kMsgSiteNoName = "请输入站点名称，以便管理。";
inline constexpr const char* kMsgSiteListFull = "已经达到最大站点数量，请删除一些无用站点后再添加新的站点。";
inline constexpr const char* kMsgSiteNameSpace = "输入的站点名称中包含空格等非法字符，请检查。";
inline constexpr const char* kMsgSiteAddressSpace = "输入的IP地址中包含空格等非法字符，请检查。";
inline constexpr const char* kMsgSiteUserSpace = "输入的用户名地址中包含空格等非法字符，请检查。";
inline constexpr const char* kMsgSitePasswordSpace = "输入的密码中包含空格等非法字符，请检查。";
inline constexpr const char* kMsgSiteSelectToModify = "请先在列表中选择要修改的站点。";
inline constexpr const char* kMsgSiteSelectOne = "请选择一个需要修改的站点。";
inline constexpr const char* kMsgSiteModifyConfirm = "您确认要修改该站点的信息吗？";
inline constexpr const char* kMsgSiteDeleteConfirm = "您确认要执行删除操作吗？";
inline constexpr const char* kMsgSiteSelectToDelete = "请先在列表中选择要删除的站点。";

// The checks of the site manager for an add (adding = true) or a modify:
// nullptr when the site is acceptable, else the message (title "警告").
const char* CheckSite(const SiteRecord& site, bool adding, int currentCount);

class SiteList {
 public:
  // file empty: ProgramFolder()/Sites.ini. log and sink may be null.
  explicit SiteList(std::filesystem::path file = {}, ActivityLog* log = nullptr,
                    NoticeSink* sink = nullptr);

  // A missing file gives an empty list. Lines that do not hold four fields
  // are skipped.
  void LoadSites();
  // False when the file cannot be written.
  bool SaveSites() const;
  // Each change checks the site, saves at once and raises notice 1042.
  // nullptr on success, else the refusal message.
  const char* AddSite(const SiteRecord& site);
  const char* ModifySite(int index, const SiteRecord& site);
  // Logs "用户执行删除站点[%s]操作" at [SYS]. False for a bad index.
  bool DeleteSite(int index);

  const std::vector<SiteRecord>& Sites() const { return sites_; }
  std::filesystem::path File() const;

  // One line of the file for a site, and back (without the line end).
  static std::string FormatLine(const SiteRecord& site);
  static bool ParseLine(const std::string& line, SiteRecord& site);

 private:
  void Changed();
  std::filesystem::path file_;
  ActivityLog* log_;
  NoticeSink* sink_;
  std::vector<SiteRecord> sites_;
};

// A password as stored in "Sites.ini" and LAST/PASS: "NULL" for empty, else
// sealed. Reading accepts sealed values, older Base64 and "NULL".
std::string StoredPassword(const std::string& plain);
std::string PlainPassword(const std::string& stored);

}  // namespace hadlex
