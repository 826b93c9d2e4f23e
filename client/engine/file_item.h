// One file or folder as a pane or a folder scan lists it.
#pragma once

#include <cstdint>
#include <string>

namespace hadlex {

inline constexpr const char* kFolderTypeName = "文件夹";

struct FileItem {
  std::string name;
  std::string fullPath;      // UNC path for remote files
  std::string targetFolder;  // when set, overrides the task's destination folder
  int64_t size = 0;
  std::string typeName;
  std::string modified, created, accessed;  // "%4d-%02d-%02d %02d:%02d:%02d"
  int isFolder = 0;
  int destExisted = 0;
};

}  // namespace hadlex
