// The file panes' operations on this machine, without windows: the folder
// walk of a transferred folder (mirrored folders made on the way), removal of
// a tree, new folders. The share side runs the same code in the share tests.
#include <algorithm>

#include "file_source.h"
#include "task_fixture.h"

namespace hadlex::testing {
namespace {

class FileSourceTest : public TaskTest {};

TEST_F(FileSourceTest, WalkMirrorsTheFoldersAndRemoveTakesTheTree) {
  const auto src = dir / "show";
  std::filesystem::create_directories(src / "day1" / "cam");
  std::filesystem::create_directories(src / "empty");
  WriteBytes(src / "list.xml", "x");
  WriteBytes(src / "day1" / "a.mxf", "a");
  WriteBytes(src / "day1" / "cam" / "b.mxf", "b");
  std::filesystem::create_directories(dir / "out");
  const auto dst = dir / "out" / "show";
  FileSource& here = FileSourceFor(src.string());
  ASSERT_TRUE(MakeFolderWithRetry(here, dst.string()));
  ASSERT_TRUE(MakeFolderWithRetry(here, dst.string()));  // already there: fine

  std::vector<WalkedFile> walked;
  WalkTree(here, src.string(), here, dst.string(), walked);
  std::vector<std::string> got;
  for (const auto& w : walked) got.push_back(w.entry.name + "->" + w.targetFolder);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.mxf->" + (dst / "day1").string() + "/",
                                           "b.mxf->" + (dst / "day1" / "cam").string() + "/",
                                           "list.xml->" + dst.string() + "/"}));
  // The mirrored folders exist before any file is delivered, empty ones too.
  EXPECT_TRUE(std::filesystem::is_directory(dst / "day1" / "cam"));
  EXPECT_TRUE(std::filesystem::is_directory(dst / "empty"));

  EXPECT_TRUE(RemoveTree(here, (src / "list.xml").string(), false));
  EXPECT_FALSE(std::filesystem::exists(src / "list.xml"));
  EXPECT_TRUE(RemoveTree(here, src.string(), true));
  EXPECT_FALSE(std::filesystem::exists(src));
  EXPECT_FALSE(RemoveTree(here, (dir / "missing.bin").string(), false));
}

TEST_F(FileSourceTest, EachPathHasItsSide) {
  EXPECT_NE(dynamic_cast<ShareFileSource*>(&FileSourceFor("\\\\10.0.0.2\\in\\a")), nullptr);
  EXPECT_NE(dynamic_cast<LocalFileSource*>(&FileSourceFor("/home/ed/a")), nullptr);
  EXPECT_EQ(FileSourceFor("\\\\h\\s").Join("\\\\h\\s", "x"), "\\\\h\\s\\x");
  EXPECT_EQ(FileSourceFor("/a").Join("/a", "x"), "/a/x");
}

}  // namespace
}  // namespace hadlex::testing
