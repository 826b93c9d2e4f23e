#include "platform/smb_share.h"

namespace hadlex {

bool IsUncPath(std::string_view) { return false; }
std::string UncToUrl(std::string_view) { return {}; }
std::string UrlToUnc(std::string_view) { return {}; }
std::string UncHost(std::string_view) { return {}; }
int ConnectShare(std::string_view, std::string_view, std::string_view) { return 0; }
void CancelShareConnection(std::string_view) {}
int LastShareError() { return 0; }
std::string ShareErrorText(int) { return {}; }
bool ListShares(std::string_view, std::vector<ShareInfo>&) { return false; }
bool StatPath(std::string_view, FileStat&) { return false; }
bool PathExists(std::string_view) { return false; }
bool ListDirectory(std::string_view, std::vector<DirEntry>&) { return false; }
bool MakeDirectory(std::string_view) { return false; }
bool RemoveFile(std::string_view) { return false; }
bool RemoveDirectory(std::string_view) { return false; }
bool RenamePath(std::string_view, std::string_view) { return false; }
bool ClearReadOnly(std::string_view) { return false; }

struct ShareFile::Impl {};
ShareFile::ShareFile() = default;
ShareFile::~ShareFile() = default;
ShareFile::ShareFile(ShareFile&&) noexcept = default;
ShareFile& ShareFile::operator=(ShareFile&&) noexcept = default;
bool ShareFile::Open(std::string_view, std::string_view) { return false; }
bool ShareFile::IsOpen() const { return false; }
int64_t ShareFile::Read(void*, size_t) { return -1; }
int64_t ShareFile::Write(const void*, size_t) { return -1; }
int64_t ShareFile::Seek(int64_t, int) { return -1; }
int64_t ShareFile::Tell() { return -1; }
int64_t ShareFile::Size() { return -1; }
bool ShareFile::Truncate(int64_t) { return false; }
bool ShareFile::Close() { return false; }

}  // namespace hadlex
