/*
 * Carries out file operations on either end of a transfer, picking the local or the share
 * implementation from the form of the path. Basic operations go straight to the platform layer;
 * whole-tree removal is where the two differ. The tree walk goes depth first, makes each mirrored
 * folder before descending into it, and only collects the files for a later transfer.
 */
#include "file_source.h"

#include <filesystem>
#include <system_error>

#include "task.h"

namespace hadlex {

namespace {

constexpr int kMakeFolderAttempts = 3;

std::string WithSeparator(const std::string& folder, char sep) {
  // Either kind of separator counts as present, so "a/b/" gets no second one.
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder;
  return folder + sep;
}

bool RemoveBelow(FileSource& side, const std::string& folder, int depth) {
  if (depth > kMaxFolderDepth) return false;
  std::vector<DirEntry> entries;
  if (!side.List(folder, entries)) return false;
  bool ok = true;
  for (const DirEntry& e : entries) {
    const std::string p = side.Join(folder, e.name);
    // The removal stands left of "&& ok", so it still runs after an earlier entry failed; a folder
    // goes only once its content is gone.
    ok = (e.isFolder ? RemoveBelow(side, p, depth + 1) && RemoveDirectory(p) : side.RemoveFile(p)) && ok;
  }
  return ok;
}

void Walk(FileSource& from, const std::string& source, FileSource& to, const std::string& dest, int depth,
          std::vector<WalkedFile>& out) {
  if (depth > kMaxFolderDepth) return;
  std::vector<DirEntry> entries;
  if (!from.List(source, entries)) return;
  for (DirEntry& e : entries) {
    if (e.isFolder) {
      const std::string sub = to.Join(dest, e.name);
      // A folder that cannot be made leaves its whole subtree out of the list, while its siblings
      // are still walked.
      if (MakeFolderWithRetry(to, sub)) Walk(from, from.Join(source, e.name), to, sub, depth + 1, out);
      continue;
    }
    out.push_back({source, std::move(e), WithSeparator(dest, IsUncPath(dest) ? '\\' : '/')});
  }
}

}  // namespace

bool PathFileSource::List(const std::string& folder, std::vector<DirEntry>& out) {
  return ListDirectory(folder, out);
}
bool PathFileSource::MakeFolder(const std::string& folder) { return MakeDirectory(folder); }
bool PathFileSource::RemoveFile(const std::string& path) { return hadlex::RemoveFile(path); }
bool PathFileSource::Exists(const std::string& path) { return PathExists(path); }
std::string PathFileSource::Join(const std::string& folder, const std::string& name) const {
  return JoinFolder(folder, name);
}

bool LocalFileSource::RemoveFolderTree(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return !ec;
}

bool ShareFileSource::RemoveFolderTree(const std::string& folder) {
  // A share has no removal of a whole tree: everything below goes first.
  const bool below = RemoveBelow(*this, folder, 0);
  // The folder's own removal is tried even when something below failed, but success needs both.
  return RemoveDirectory(folder) && below;
}

FileSource& FileSourceFor(const std::string& path) {
  static LocalFileSource local;
  static ShareFileSource share;
  if (IsUncPath(path)) return share;
  return local;
}

bool MakeFolderWithRetry(FileSource& side, const std::string& folder) {
  for (int i = 0; i < kMakeFolderAttempts; ++i) {
    if (side.Exists(folder)) return true;
    if (side.MakeFolder(folder)) return true;
  }
  // The last attempt may report failure although the folder has appeared meanwhile.
  return side.Exists(folder);
}

bool RemoveTree(FileSource& side, const std::string& path, bool isFolder) {
  return isFolder ? side.RemoveFolderTree(path) : side.RemoveFile(path);
}

void WalkTree(FileSource& from, const std::string& source, FileSource& to, const std::string& dest,
              std::vector<WalkedFile>& out) {
  Walk(from, source, to, dest, 0, out);
}

}  // namespace hadlex
