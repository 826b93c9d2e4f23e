/*
 * Runs the platform helpers against made-up copies of the system's network and process folders,
 * and start-up against a separate helper program. A second copy and a crash both need processes of
 * their own, so those tests learn the outcome from the helper's exit status, its output and the
 * files it leaves in a shared data folder.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client_settings.h"
#include "platform/adapters.h"
#include "platform/autostart.h"
#include "platform/data_dir.h"
#include "platform/single_instance.h"
#include "temp_dir.h"
#include "zel_proc.h"

namespace hadlex {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

TEST(AdaptersTest, OnlyEthernetAndWirelessCount) {
  // The real table: loopback is neither.
  for (const auto& a : ListAdapters()) EXPECT_NE(a.description, "lo");
  // Only the kind of adapter comes from this folder; the name and address are still those of the
  // machine's real loopback. Type 1 lets "lo" count and 772 rules it out.
  TempDir sys;
  std::filesystem::create_directories(sys / "lo");
  WriteText(sys / "lo/type", "1\n");
  auto eth = ListAdapters(sys.Path());
  ASSERT_FALSE(eth.empty());
  EXPECT_EQ(eth[0].description, "lo");
  EXPECT_EQ(eth[0].address, "127.0.0.1");
  EXPECT_EQ(eth[0].octets, (std::array<uint8_t, 4>{127, 0, 0, 1}));
  WriteText(sys / "lo/type", "772\n");
  EXPECT_TRUE(ListAdapters(sys.Path()).empty());
  // The wireless folder is enough by itself, as the type file still says 772.
  std::filesystem::create_directories(sys / "lo/wireless");
  EXPECT_FALSE(ListAdapters(sys.Path()).empty());
  EXPECT_EQ(SplitOctets("10.20.30.40"), (std::array<uint8_t, 4>{10, 20, 30, 40}));
}

TEST(ProcessesTest, NamesAreMatchedInUpperCase) {
  TempDir proc;
  const char* names[] = {"Hadlex", "hadlex-verify", "bash", "xHADLEXy"};
  int pid = 100;
  for (const char* n : names) {
    std::filesystem::create_directories(proc / std::to_string(pid));
    // The increment waits for this second use, so the folder and its comm file share one number.
    WriteText(proc / (std::to_string(pid++) + "/comm"), std::string(n) + "\n");
  }
  std::filesystem::create_directories(proc / "self");
  WriteText(proc / "self/comm", "hadlex\n");
  // Matching ignores case and accepts a part of the name, so all but "bash" count. "self" also
  // holds the name but is not a number, and counting it would give 4.
  EXPECT_EQ(CountProcessesNamed("hadlex", proc.Path().string()), 3);
  // The command-line verifier is not a copy of the client.
  EXPECT_EQ(CountClientProcesses(proc.Path().string()), 2);
  EXPECT_EQ(RunningProcessNames(proc.Path().string()).size(), 4u);
}

TEST(AutostartTest, EntryWrittenAndRemoved) {
  TempDir dir;
  ASSERT_TRUE(SetAutostartEntry(true, "/opt/my apps/Hadlex", dir / "autostart"));
  std::string text = ReadText(dir / "autostart/Hadlex.desktop");
  EXPECT_NE(text.find("Exec=\"/opt/my apps/Hadlex\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application"), std::string::npos);
  ASSERT_TRUE(SetAutostartEntry(false, "", dir / "autostart"));
  EXPECT_FALSE(std::filesystem::exists(dir / "autostart/Hadlex.desktop"));
  // The line end would put a second Exec line into the entry, so the whole call is refused.
  EXPECT_FALSE(SetAutostartEntry(true, "/x\nExec=/bin/evil", dir / "autostart"));
}

TEST(DataDirTest, OptionAndDefault) {
  char a0[] = "prog", a1[] = "--data-dir", a2[] = "/srv/h", a3[] = "--data-dir=/srv/k";
  char* one[] = {a0, a1, a2};
  char* two[] = {a0, a3};
  EXPECT_EQ(DataFolderFromArgs(3, one), "/srv/h");
  EXPECT_EQ(DataFolderFromArgs(2, two), "/srv/k");
  // An argument count of 1 hides the option that is still in the array, so the default folder is
  // used.
  EXPECT_EQ(DataFolderFromArgs(1, one).filename(), "Hadlex");
}

// The helper stands in for the client at start-up.
class StartupTest : public ::testing::Test {
 protected:
  // Runs the helper to its end. Status 3 means that StartupGuard refused the start.
  zel::ProcResult Run(const std::string& mode) {
    zel::ProcOptions o;
    o.capture_limit = 4096;
    return zel::RunProgram({GUARD_HELPER, dir.Path().string(), mode}, o);
  }
  TempDir dir;
};

TEST_F(StartupTest, SecondCopyIsRefusedUnlessAfterACrash) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t first = fork();
  if (first == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must give up its copy of the write end. Otherwise the close in the parent would
    // never end the helper's input, and waitpid would hang.
    close(in[1]);
    close(out[0]);
    execl(GUARD_HELPER, GUARD_HELPER, dir.Path().c_str(), "hold", nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  char ready[8] = {};
  // Waits until the first copy has passed the guard, so the second cannot overtake it. Five bytes
  // in a zeroed array of eight leave the string terminated.
  ASSERT_GT(read(out[0], ready, 5), 0);
  EXPECT_STREQ(ready, "ready");

  auto second = Run("once");
  EXPECT_EQ(second.status, 3);
  EXPECT_NE(second.output.find("任务管理器中已经存在该进程..."), std::string::npos) << second.output;
  // Another data folder (another user, a test beside a running client) is
  // another instance, whatever the processes are called.
  TempDir other;
  zel::ProcOptions o;
  o.capture_limit = 4096;
  auto elsewhere = zel::RunProgram({GUARD_HELPER, other.Path().string(), "once"}, o);
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.output;

  // A copy started while the flag of a crash is still set is let through.
  ASSERT_TRUE(SetDataFolder(dir.Path()));
  ASSERT_TRUE(WriteIni("EXCEPTION", "VALUE", "1"));
  EXPECT_EQ(Run("once").status, 0);
  // The copy that was let through has reset the flag, so it opens the way once only.
  EXPECT_EQ(ReadIni("EXCEPTION", "VALUE"), "0");

  close(in[1]);
  int st;
  waitpid(first, &st, 0);
  close(out[0]);
}

TEST_F(StartupTest, CrashRestartsTheProgram) {
  auto r = Run("crash");
  EXPECT_EQ(r.status, 0) << r.output;
  // The restarted copy writes the flag it reads after passing the guard. "0" means it was already
  // cleared by then.
  EXPECT_EQ(ReadText(dir / "restarted"), "0\n");
}

}  // namespace
}  // namespace hadlex
