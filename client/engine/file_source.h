// Where the file panes' files live: this machine or an SMB share, behind one
// interface, so that listing, the tree walk of a transferred folder, removal
// and new folders work alike on both sides and are tested without windows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/smb_share.h"

namespace hadlex {

class FileSource {
 public:
  virtual ~FileSource() = default;
  // Entries of a folder without "." and "..". False on failure
  // (LastShareError tells why).
  virtual bool List(const std::string& folder, std::vector<DirEntry>& out) = 0;
  virtual bool MakeFolder(const std::string& folder) = 0;
  virtual bool RemoveFile(const std::string& path) = 0;
  // Removes a folder and everything below it.
  virtual bool RemoveFolderTree(const std::string& folder) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // The folder joined with a name, in this side's separators.
  virtual std::string Join(const std::string& folder, const std::string& name) const = 0;
};

// What both sides share: the platform layer takes local and UNC paths alike.
class PathFileSource : public FileSource {
 public:
  bool List(const std::string& folder, std::vector<DirEntry>& out) override;
  bool MakeFolder(const std::string& folder) override;
  bool RemoveFile(const std::string& path) override;
  bool Exists(const std::string& path) override;
  std::string Join(const std::string& folder, const std::string& name) const override;
};

// The ordinary file system.
class LocalFileSource : public PathFileSource {
 public:
  bool RemoveFolderTree(const std::string& folder) override;
};

// A share through libsmbclient; paths in UNC form.
class ShareFileSource : public PathFileSource {
 public:
  bool RemoveFolderTree(const std::string& folder) override;
};

// The side a path lives on: a share for a UNC path, else this machine.
FileSource& FileSourceFor(const std::string& path);

// Folders are followed this deep at most, so a link that loops back cannot
// keep a walk going.
inline constexpr int kMaxFolderDepth = 64;

// A new folder, tried a few times (a share may refuse one attempt); true when
// it exists afterwards.
bool MakeFolderWithRetry(FileSource& side, const std::string& folder);
// A file, or a folder with everything below it.
bool RemoveTree(FileSource& side, const std::string& path, bool isFolder);

// One file found by WalkTree, with the folder it is delivered to.
struct WalkedFile {
  std::string folder;  // the source folder that holds it
  DirEntry entry;
  std::string targetFolder;  // the mirrored folder, ending in its separator
};
// Every file below `source`, each with the mirrored folder below `dest`;
// the mirrored folders are made on the destination side as the walk goes.
void WalkTree(FileSource& from, const std::string& source, FileSource& to, const std::string& dest,
              std::vector<WalkedFile>& out);

}  // namespace hadlex
