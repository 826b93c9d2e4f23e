/*
 * Checks ActivityLog against real files in temporary folders, with a RecordingNoticeSink attached
 * where the shown text matters. The path under test runs from Write, which reports an entry to the
 * sink at once and queues it, through a full queue, Flush or Close, which move the queue to the
 * day's file, and back through LoadFile and ParseLine. File content is mostly judged by counting
 * line ends, so PendingCount and the line count together show where an entry is. Other tests seed
 * the folder with files first to drive pruning, starting over and write failures.
 */
#include <gtest/gtest.h>

#include <thread>

#include "activity_log.h"
#include "notices.h"
#include "temp_dir.h"

namespace hadlex {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

// Counts line ends rather than lines, so an entry written without its closing '\n' would be missed
// and fail the test.
int Lines(const std::filesystem::path& p) {
  std::string t = ReadText(p);
  return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

TEST(ActivityLogTest, TwentyFirstEntryFlushesTheFirstTwenty) {
  TempDir dir;
  RecordingNoticeSink sink;
  ActivityLog log(dir / "log", &sink);
  log.Start(5);
  EXPECT_EQ(log.FilePath(), dir / "log" / (TodayText() + ".log"));
  for (int i = 0; i < 20; ++i) log.Write("entry " + std::to_string(i), kLevelLog);
  EXPECT_EQ(Lines(log.FilePath()), 0);
  // The queue holds twenty entries. This one finds it full, sends entries 0 to 19 to the file and
  // stays behind as the single pending one until Close.
  log.Write("entry 20", kLevelSys);
  EXPECT_EQ(Lines(log.FilePath()), 20);
  EXPECT_EQ(log.PendingCount(), 1u);
  EXPECT_EQ(sink.Count(kNoticeLogEntry), 21) << "every entry is shown at once";
  log.Close();
  EXPECT_EQ(Lines(log.FilePath()), 21);

  std::vector<LogEntry> back;
  ASSERT_EQ(log.LoadFile(log.FilePath(), back), 0);
  ASSERT_EQ(back.size(), 21u);
  EXPECT_EQ(back[0].text, "[LOG]entry 0");
  EXPECT_EQ(back[0].level, 0);
  EXPECT_EQ(back[20].text, "[SYS]entry 20");
  EXPECT_EQ(back[20].level, 3);
  // Numbers count from zero in file order, so the twenty-first entry carries 20.
  EXPECT_EQ(back[20].number, 20);
  EXPECT_EQ(back[20].time.size(), 19u);
}

TEST(ActivityLogTest, OversizedFileOfTodayIsStartedOverSmallOneAppended) {
  TempDir dir;
  std::filesystem::create_directories(dir / "log");
  ActivityLog log(dir / "log");
  // This is 1.5 MiB without a line end. Had the entry been appended, the size would stay above 1.5
  // million bytes, so a text under 100 bytes proves the old content was dropped.
  WriteText(log.FilePath(), std::string(1536 * 1024, 'x'));
  log.Write("fresh", kLevelLog);
  log.Flush();
  std::string text = ReadText(log.FilePath());
  EXPECT_LT(text.size(), 100u);
  EXPECT_NE(text.find("[LOG]fresh\n"), std::string::npos);
  log.Write("more", kLevelErr);
  log.Flush();
  // The file is small by now, so the second Flush must append. Starting over again would leave one
  // line instead of two.
  EXPECT_EQ(Lines(log.FilePath()), 2);
}

TEST(ActivityLogTest, PruningKeepsTheNewestFiles) {
  // Eight dated files are seeded for each case. A limit of 5 leaves five and 0 leaves none, 31 and
  // 40 are more than the eight present, and -1 removes nothing.
  struct Case {
    int days;
    int left;
  } cases[] = {{5, 5}, {40, 8}, {0, 0}, {-1, 8}, {31, 8}};
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "log");
    // The dates exist only in the names, since the files are all written now. With five kept, 04
    // to 08 stay, which puts the border between 03 and 04.
    for (int d = 1; d <= 8; ++d) WriteText(dir / ("log/2024-05-0" + std::to_string(d) + ".log"), "x\n");
    WriteText(dir / "log/notes.txt", "kept");
    ActivityLog log(dir / "log");
    log.Start(c.days);
    EXPECT_EQ(log.ScanFiles(), c.left) << c.days;
    if (c.days == 5) {
      EXPECT_FALSE(std::filesystem::exists(dir / "log/2024-05-03.log"));
      EXPECT_TRUE(std::filesystem::exists(dir / "log/2024-05-04.log"));
    }
    // A name that is not a dated log is neither counted by ScanFiles nor pruned, not even with a
    // limit of 0.
    EXPECT_TRUE(std::filesystem::exists(dir / "log/notes.txt"));
  }
}

TEST(ActivityLogTest, LineFormatAndReadingBack) {
  LogEntry e;
  ASSERT_TRUE(ActivityLog::ParseLine("2024-05-17 10:11:12 2 [WAR]xyz", e));
  EXPECT_EQ(e.time, "2024-05-17 10:11:12");
  EXPECT_EQ(e.level, 2);
  EXPECT_EQ(e.text, "[WAR]xyz");
  EXPECT_FALSE(ActivityLog::ParseLine("2024-05-17 10:11:12 ", e)) << "20 characters are ignored";
  // The refused line must leave e as the first parse filled it, because that content is formatted
  // here.
  EXPECT_EQ(ActivityLog::FormatLine(e), "2024-05-17 10:11:12 2 [WAR]xyz");

  TempDir dir;
  RecordingNoticeSink sink;
  ActivityLog log(dir / "log", &sink);
  std::vector<LogEntry> list;
  EXPECT_EQ(log.LoadFile(dir / "log/none.log", list), -1);
  ASSERT_FALSE(sink.LogTexts().empty());
  EXPECT_EQ(sink.LogTexts().back(), "[SYS]日志文件[" + (dir / "log/none.log").string() + "]不存在!");
  std::filesystem::create_directories(dir / "log");
  // "short" is skipped without using up a number, so the second accepted line gets 1. The "\r" of
  // the first two line ends must not stay in the text.
  WriteText(dir / "log/a.log", "short\r\n2024-05-17 10:11:12 1 [ERR]one\r\n2024-05-17 10:11:13 3 [SYS]two\n");
  ASSERT_EQ(log.LoadFile(dir / "log/a.log", list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "[ERR]one");
  EXPECT_EQ(list[1].number, 1);
}

TEST(ActivityLogTest, LevelsTagsAndLongTexts) {
  TempDir dir;
  RecordingNoticeSink sink;
  ActivityLog log(dir / "log", &sink);
  // A level outside the known ones is treated as a warning: 7 gets the [WAR] tag, and
  // LevelColour(9) below gives the colour of level 2.
  log.Write("odd", 7);
  // The text is cut to 250 characters after the five of the tag, giving 255 bytes here. Each "文"
  // takes three bytes in UTF-8, so the wide text gives 5 + 750.
  log.Write(std::string(300, 'a'), kLevelLog);
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "文";
  log.Write(wide, kLevelLog);
  auto texts = sink.LogTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "[WAR]odd");
  EXPECT_EQ(texts[1].size(), 255u);
  EXPECT_EQ(texts[2].size(), 5u + 250u * 3u) << "cut by characters, never inside one";
  EXPECT_EQ(LevelColour(1), 0xFF0000u);
  EXPECT_EQ(LevelColour(9), LevelColour(2));
}

TEST(ActivityLogTest, TaskAndFileEventTexts) {
  TempDir dir;
  RecordingNoticeSink sink;
  ActivityLog log(dir / "log", &sink);
  // The flag set to true turns the closing words into 计划任务, a scheduled task. The number after it
  // shows up only in the execute text, as [4242].
  log.WriteTaskEvent(kEventAdd, "a.mxf", "/home/u", "\\\\10.0.0.2\\media", true, 0, kLevelLog);
  log.WriteTaskEvent(kEventPause, "a.mxf", "/home/u", "\\\\10.0.0.2\\media", false, 0, kLevelLog);
  log.WriteTaskEvent(kEventExecute, "a.mxf", "/home/u", "\\\\10.0.0.2\\media", false, 4242, kLevelSys);
  log.WriteFileEvent(kFileRename, "/home/u", "a.mxf", "b.mxf");
  log.WriteFileEvent(kFileDelete, "/home/u", "b.mxf");
  auto t = sink.LogTexts();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0], "[LOG][添加操作] 用户添加了将文件 [a.mxf] 从 [/home/u] 传输至 [\\\\10.0.0.2\\media] 的计划任务");
  EXPECT_EQ(t[1], "[LOG][暂停操作] 用户暂停了将文件 [a.mxf] 从 [/home/u] 传输至 [\\\\10.0.0.2\\media] 的任务");
  EXPECT_EQ(t[2], "[SYS][执行操作] 执行将文件 [a.mxf] 从 [/home/u] 传输至 [\\\\10.0.0.2\\media] 的任务[4242]");
  EXPECT_EQ(t[3], "[LOG][操作] 将 [/home/u] 处的 [a.mxf] 重命名为 [b.mxf]");
  EXPECT_EQ(t[4], "[LOG][删除操作] 用户将 [/home/u] 处的 [b.mxf] 删除");
}

TEST(ActivityLogTest, UnwritableFolderKeepsEntriesPending) {
  TempDir dir;
  // A plain file in place of the folder makes the write fail whatever rights the test runs with.
  WriteText(dir / "log", "a file where the folder should be");
  ActivityLog log(dir / "log");
  log.Write("kept", kLevelLog);
  log.Flush();
  EXPECT_EQ(log.PendingCount(), 1u);
  std::filesystem::remove(dir / "log");
  std::filesystem::create_directories(dir / "log");
  log.Flush();
  EXPECT_EQ(log.PendingCount(), 0u);
  // One line shows that the failed Flush neither lost the entry nor left it to be written twice.
  EXPECT_EQ(Lines(log.FilePath()), 1);
}

TEST(ActivityLogTest, ClearingTodaysFileDropsPending) {
  TempDir dir;
  ActivityLog log(dir / "log");
  log.Start(5);
  log.Write("one", kLevelLog);
  log.Flush();
  log.Write("two", kLevelLog);
  // ClearFile is given the bare file name here, not the path. "one" is already in the file and
  // "two" still queued; both must go, or a later flush would bring "two" back.
  log.ClearFile(log.FileName());
  EXPECT_EQ(log.PendingCount(), 0u);
  EXPECT_EQ(ReadText(log.FilePath()), "");
}

TEST(ActivityLogTest, ManyWritersLoseNothing) {
  TempDir dir;
  ActivityLog log(dir / "log");
  log.Start(5);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. log is shared by
    // reference, so the threads must be joined before Close writes the rest of the 4 * 250
    // entries.
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 250; ++i) log.Write("w" + std::to_string(t) + " " + std::to_string(i), t % 4);
    });
  }
  for (auto& w : writers) w.join();
  log.Close();
  EXPECT_EQ(Lines(log.FilePath()), 1000);
}

}  // namespace
}  // namespace hadlex
