#include "site_list.h"

namespace hadlex {

const char* CheckSite(const SiteRecord&, bool, int) { return nullptr; }
SiteList::SiteList(std::filesystem::path f, ActivityLog* l, NoticeSink* s) : file_(std::move(f)), log_(l), sink_(s) {}
void SiteList::LoadSites() {}
bool SiteList::SaveSites() const { return false; }
const char* SiteList::AddSite(const SiteRecord&) { return nullptr; }
const char* SiteList::ModifySite(int, const SiteRecord&) { return nullptr; }
bool SiteList::DeleteSite(int) { return false; }
std::filesystem::path SiteList::File() const { return file_; }
std::string SiteList::FormatLine(const SiteRecord&) { return {}; }
bool SiteList::ParseLine(const std::string&, SiteRecord&) { return false; }
void SiteList::Changed() {}
std::string StoredPassword(const std::string& p) { return p; }
std::string PlainPassword(const std::string& s) { return s; }

}  // namespace hadlex
