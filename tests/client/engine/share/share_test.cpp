/*
 * Runs the SMB share functions against an smbd server that a lab script starts for the suite,
 * which needs root. SetUpTestSuite brings the server up with its data in a temporary folder, and
 * TearDownTestSuite takes it down before that folder goes. The share tests log in first, because
 * the file, stat and tree calls take bare UNC paths and rely on the login that the last
 * ConnectShare left. Some results are checked on the local disk as well as through the share. The
 * path mapping test at the end needs no server.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <algorithm>
#include "file_source.h"
#include "platform/smb_share.h"
#include "temp_dir.h"
#include "zel_proc.h"

namespace hadlex {
namespace {

// The server's state is static because gtest builds a new fixture object for every test, while one
// started server serves the whole suite.
class ShareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Skipping here leaves dir_ null and up_ false, so teardown returns at once.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespace";
    // TempDir gets its folder from mkdtemp, which creates it with mode 0700, hence the wider mode
    // set next.
    dir_ = new test::TempDir;
    // The guest account must reach the open share below it.
    std::filesystem::permissions(dir_->Path(), std::filesystem::perms(0755));
    int octet = static_cast<int>(getpid() % 250) + 1;
    name_ = "cli" + std::to_string(getpid() % 100000);
    host_ = "10.213." + std::to_string(octet) + ".2";
    zel::ProcOptions capture;
    capture.capture_limit = 65536;
    auto r = zel::RunProgram({Lab(), "up", name_, (dir_->Path() / "smbd").string(), std::to_string(octet)},
                             capture);
    // A failed start does not end the suite here: up_ stays false and SetUp then fails the tests
    // one by one.
    up_ = r.status == 0;
    if (!up_) std::fprintf(stderr, "%s\n", r.output.c_str());
  }
  static void TearDownTestSuite() {
    if (!dir_) return;
    zel::ProcOptions capture;
    capture.capture_limit = 65536;
    // Must come before dir_ is deleted, since the server's files lie in its smbd folder.
    auto r = zel::RunProgram({Lab(), "down", name_, (dir_->Path() / "smbd").string()}, capture);
    if (r.status != 0) std::fprintf(stderr, "down: %d %s\n", r.status, r.output.c_str());
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Lab() {
    const char* p = std::getenv("ZEL_SMBD_LAB");
    return p ? p : "smbd_lab.sh";
  }
  void SetUp() override { ASSERT_TRUE(up_) << "smbd did not come up"; }

  std::string Server() const { return "\\\\" + host_; }
  std::string Unc(const std::string& rest) const { return Server() + "\\" + rest; }

  static inline test::TempDir* dir_ = nullptr;
  static inline std::string name_, host_;
  static inline bool up_ = false;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The first term repeats every 256 bytes; the second adds one per 4096-byte block, so that
  // swapped blocks within a MiB show up. Byte 0 is 0, byte 1 is 131, byte 256 is 0 again and byte
  // 4096 is 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

TEST_F(ShareTest, ConnectWithAndWithoutCredentialsAndListShares) {
  // A refused login returns 0, and its reason is read back through LastShareError before another
  // call can replace it.
  EXPECT_EQ(ConnectShare(Server(), "root", "wrong"), 0);
  EXPECT_NE(LastShareError(), 0);
  EXPECT_FALSE(ShareErrorText(LastShareError()).empty());

  ASSERT_EQ(ConnectShare(Server(), "root", "secret1"), 1);
  std::vector<ShareInfo> shares;
  ASSERT_TRUE(ListShares(host_, shares));
  std::vector<std::string> names;
  for (const auto& s : shares) names.push_back(s.name);
  // The dollar names are those that SMB browsers usually hide; ListShares must report them too.
  for (const char* want : {"open", "priv", "hidden$", "IPC$"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }

  // The text NULL stands for no user and no password. This login replaces root's for the same
  // server, which the refusal on priv below confirms.
  ASSERT_EQ(ConnectShare(Server(), "NULL", "NULL"), 1);
  ShareFile f;
  ASSERT_TRUE(f.Open(Unc("open\\welcome.txt"), "rb"));
  char buf[64] = {};
  // The text is 18 characters and a newline. The zeroed buffer supplies the terminator that the
  // string comparison needs.
  EXPECT_EQ(f.Read(buf, sizeof buf), 19);
  EXPECT_STREQ(buf, "readable by guests\n");
  // A guest may not enter the private share.
  ShareFile p;
  // Mode wb+ would create the file, so the failure cannot come from x being absent.
  EXPECT_FALSE(p.Open(Unc("priv\\x"), "wb+"));

  // A user name without a password is a guest login too.
  ASSERT_EQ(ConnectShare(Server(), "guest", "NULL"), 1) << ShareErrorText(LastShareError());
  ShareFile g;
  ASSERT_TRUE(g.Open(Unc("open\\welcome.txt"), "rb"));
  EXPECT_EQ(g.Read(buf, sizeof buf), 19);
}

TEST_F(ShareTest, WriteReadAppendAndManageFiles) {
  ASSERT_EQ(ConnectShare(Server(), "root", "secret1"), 1);
  ASSERT_TRUE(MakeDirectory(Unc("priv\\片段 #1")));
  const std::string path = Unc("priv\\片段 #1\\clip 100%;@.mxf");
  // 5242897 bytes: the odd 17 make the last read shorter than the 1 MiB requests before it.
  const std::string data = Pattern(5 * 1024 * 1024 + 17);
  {
    ShareFile f;
    ASSERT_TRUE(f.Open(path, "wb+")) << ShareErrorText(LastShareError());
    ASSERT_EQ(f.Write(data.data(), data.size()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(f.Size(), static_cast<int64_t>(data.size()));
    ASSERT_TRUE(f.Close());
  }
  // The name arrives on the server as it was given.
  EXPECT_TRUE(std::filesystem::exists(dir_->Path() / "smbd/priv/片段 #1/clip 100%;@.mxf"));

  FileStat st;
  ASSERT_TRUE(StatPath(path, st));
  EXPECT_EQ(st.size, static_cast<int64_t>(data.size()));
  EXPECT_FALSE(st.isFolder);
  {
    ShareFile f;
    ASSERT_TRUE(f.Open(path, "rb"));
    std::string back(data.size(), '\0');
    size_t got = 0;
    while (got < back.size()) {
      // A read may return less than was asked, so the loop advances by r. With full reads there
      // are five of 1 MiB and one of 17 bytes.
      int64_t r = f.Read(back.data() + got, std::min<size_t>(1 << 20, back.size() - got));
      // Zero or an error ends the test here; otherwise got would stop growing and the loop would
      // never finish.
      ASSERT_GT(r, 0);
      got += static_cast<size_t>(r);
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(f.Seek(1000, SEEK_SET), 1000);
    char c;
    ASSERT_EQ(f.Read(&c, 1), 1);
    EXPECT_EQ(c, data[1000]);
  }
  {
    ShareFile f;
    // Append mode starts at the old end without a seek: 5242897 + 10 = 5242907 bytes, which
    // Truncate then cuts to 100.
    ASSERT_TRUE(f.Open(path, "ab+"));
    EXPECT_EQ(f.Write("0123456789", 10), 10);
    EXPECT_EQ(f.Size(), static_cast<int64_t>(data.size()) + 10);
    ASSERT_TRUE(f.Truncate(100));
    EXPECT_EQ(f.Size(), 100);
  }
  std::vector<DirEntry> entries;
  ASSERT_TRUE(ListDirectory(Unc("priv\\片段 #1"), entries));
  // One entry also means that the dot and dot-dot entries are left out.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "clip 100%;@.mxf");
  EXPECT_EQ(entries[0].stat.size, 100);

  ASSERT_TRUE(RenamePath(path, Unc("priv\\片段 #1\\b.mxf")));
  EXPECT_FALSE(PathExists(path));
  ASSERT_TRUE(RemoveFile(Unc("priv\\片段 #1\\b.mxf")));
  ASSERT_TRUE(RemoveDirectory(Unc("priv\\片段 #1")));
  EXPECT_FALSE(PathExists(Unc("priv\\片段 #1")));
}

TEST_F(ShareTest, EachThreadHasItsOwnContext) {
  // Login happens on this thread alone, so the workers' file calls succeed only if the credentials
  // reach other threads.
  ASSERT_EQ(ConnectShare(Server(), "root", "secret1"), 1);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it; ok is shared by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string data = Pattern(300000 + t);
      const std::string path = Unc("priv\\t" + std::to_string(t) + ".bin");
      ShareFile f;
      // A failure just returns, leaving ok short of 3 for the main thread to report.
      if (!f.Open(path, "wb+") || f.Write(data.data(), data.size()) != static_cast<int64_t>(data.size())) return;
      f.Close();
      FileStat st;
      if (StatPath(path, st) && st.size == static_cast<int64_t>(data.size()) && RemoveFile(path)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
}

// The creation time of a share file is the server's own and stays put while
// the file grows (the library's stat gives the change time instead).
TEST_F(ShareTest, CreationTimeStaysWhileTheFileGrows) {
  ASSERT_EQ(ConnectShare(Server(), "root", "secret1"), 1);
  const std::string path = Unc("priv\\grows.mxf");
  {
    ShareFile f;
    ASSERT_TRUE(f.Open(path, "wb+"));
    ASSERT_EQ(f.Write("abc", 3), 3);
  }
  FileStat before, after;
  ASSERT_TRUE(StatPath(path, before));
  // Longer than one second, so the two writes differ even in timestamps of whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    ShareFile f;
    ASSERT_TRUE(f.Open(path, "ab+"));
    ASSERT_EQ(f.Write("def", 3), 3);
  }
  ASSERT_TRUE(StatPath(path, after));
  EXPECT_EQ(after.size, 6);
  // Shows that the second write moved the modified time past the creation time, without which
  // equal creation times would prove little.
  EXPECT_GT(after.modified, before.created);
  EXPECT_EQ(after.created, before.created);
}

// The panes' tree operations on the share side: a folder walked to this
// machine with its mirrored folders, then removed with everything below.
TEST_F(ShareTest, FolderTreeWalkedAndRemovedOnTheShare) {
  ASSERT_EQ(ConnectShare(Server(), "root", "secret1"), 1);
  FileSource& share = FileSourceFor(Server());
  const std::string root = Unc("priv\\tree");
  ASSERT_TRUE(MakeFolderWithRetry(share, root));
  ASSERT_TRUE(MakeFolderWithRetry(share, root + "\\sub"));
  for (const std::string& p : {root + "\\a.mxf", root + "\\sub\\b.mxf"}) {
    ShareFile f;
    ASSERT_TRUE(f.Open(p, "wb+"));
    ASSERT_EQ(f.Write("x", 1), 1);
  }
  test::TempDir local;
  const std::string dest = (local.Path() / "tree").string();
  FileSource& here = FileSourceFor(dest);
  ASSERT_TRUE(MakeFolderWithRetry(here, dest));
  std::vector<WalkedFile> walked;
  WalkTree(share, root, here, dest, walked);
  std::vector<std::string> got;
  for (const auto& w : walked) got.push_back(w.folder + "|" + w.entry.name + "|" + w.targetFolder);
  // Sorted so that the check does not depend on listing order. The sub entry comes first because a
  // backslash (0x5C) sorts before the bar (0x7C).
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{root + "\\sub|b.mxf|" + dest + "/sub/", root + "|a.mxf|" + dest + "/"}));
  EXPECT_TRUE(std::filesystem::is_directory(local.Path() / "tree" / "sub"));
  // The last argument says that the path is a folder.
  EXPECT_TRUE(RemoveTree(share, root, true));
  EXPECT_FALSE(PathExists(root));
}

TEST(UncTest, PathsMapBothWays) {
  EXPECT_EQ(UncToUrl("\\\\10.0.0.5\\media\\news\\clip.mxf"), "smb://10.0.0.5/media/news/clip.mxf");
  // The percent sign itself must be escaped as %25, or decoding could not tell it from the start
  // of an escape.
  EXPECT_EQ(UncToUrl("\\\\h\\s\\a b%?#;@.txt"), "smb://h/s/a%20b%25%3F%23%3B%40.txt");
  EXPECT_EQ(UrlToUnc("smb://h/s/a%20b%25%3F.txt"), "\\\\h\\s\\a b%?.txt");
  EXPECT_EQ(UrlToUnc(UncToUrl("\\\\h\\片段\\x")), "\\\\h\\片段\\x");
  EXPECT_EQ(UncHost("\\\\10.0.0.5\\media"), "10.0.0.5");
  EXPECT_TRUE(IsUncPath("\\\\h\\s"));
  EXPECT_FALSE(IsUncPath("/home/u"));
  EXPECT_FALSE(IsUncPath("\\single"));
}

}  // namespace
}  // namespace hadlex
