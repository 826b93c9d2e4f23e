// The log window over real log files: level filters and colours, live
// entries, loading on a thread, and emptying a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QTableWidget>
#include <QTreeWidget>

#include "dialog_boxes.h"
#include "log_wnd.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

// The date has long passed, so this is not the file that live entries belong to.
constexpr const char* kOldFile = "2024-05-17.log";

// The old file covers the cases a reader of logs meets: one line for each of the four levels, one
// with a level but no tag, and one too short to be an entry. With every level on it gives five
// rows, as `short` gets none.
class LogWndTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The settings object lives as long as the program.
    ctx->settings.showLog = ctx->settings.showWar = ctx->settings.showErr = ctx->settings.showSys = 1;
    folder = ctx->log->Folder();
    std::filesystem::create_directories(folder);
    hadlex::test::WriteText(folder / kOldFile,
                            "2024-05-17 10:11:12 0 [LOG]copied\n"
                            "2024-05-17 10:11:13 1 [ERR]refused\n"
                            "2024-05-17 10:11:14 2 [WAR]xyz\n"
                            "2024-05-17 10:11:15 3 [SYS]started\n"
                            "2024-05-17 10:11:16 0 untagged\n"
                            "short\n");
  }
  void TearDown() override {
    // The window works on *ctx, so it goes first.
    wnd.reset();
    UiTest::TearDown();
  }
  // Kept out of SetUp() so that a test can change the settings or add files before the window
  // reads them. `list` belongs to the window and is valid only as long as `wnd` is.
  void Open() {
    wnd = std::make_unique<CLogWnd>(*ctx);
    list = wnd->List();
  }
  QTreeWidgetItem* Node(const std::string& name) {
    QTreeWidgetItem* root = wnd->Tree()->topLevelItem(0);
    for (int i = 0; i < root->childCount(); ++i)
      if (root->child(i)->text(0).toStdString() == name) return root->child(i);
    return nullptr;
  }
  // Chooses a node as a click does, and waits for its rows.
  void Choose(const std::string& name) {
    QTreeWidgetItem* node = Node(name);
    ASSERT_NE(node, nullptr) << name;
    wnd->Tree()->setCurrentItem(node);
    // Both halves are needed: not loading alone would also be true of the file shown before.
    ASSERT_TRUE(PumpUntil([&] { return !wnd->Loading() && wnd->CurrentFile() == name; }));
  }
  QStringList Texts() const {
    QStringList out;
    for (int r = 0; r < list->rowCount(); ++r) out << list->item(r, 2)->text();
    return out;
  }
  std::filesystem::path folder;
  std::unique_ptr<CLogWnd> wnd;
  QTableWidget* list = nullptr;
};

TEST_F(LogWndTest, LevelBoxesFilterTheRowsWhichCarryTheirLevelColour) {
  // Set before Open(), since the boxes take their first state from the settings.
  ctx->settings.showLog = 1;
  ctx->settings.showWar = ctx->settings.showErr = ctx->settings.showSys = 0;
  Open();
  EXPECT_TRUE(wnd->LevelBox(kLevelLog)->isChecked());
  EXPECT_FALSE(wnd->LevelBox(kLevelErr)->isChecked());
  EXPECT_EQ(wnd->LevelBox(kLevelWar)->text(), QString("WARNING"));
  EXPECT_EQ(wnd->Tree()->topLevelItem(0)->text(0), QString::fromUtf8("所有日志文件"));
  Choose(kOldFile);
  EXPECT_EQ(Texts(), QStringList({"[LOG]copied", "untagged"}));

  // Two boxes ticked inside one second: both take effect.
  wnd->LevelBox(kLevelErr)->setChecked(true);
  wnd->LevelBox(kLevelWar)->setChecked(true);
  // The rows follow the ticks after a delay, hence the longer wait. Four of the five entries are
  // due, because the SYS box is still off.
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == 4; }, std::chrono::seconds(3)));
  EXPECT_EQ(Texts(), QStringList({"[LOG]copied", "[ERR]refused", "[WAR]xyz", "untagged"}));
  struct Case {
    int row;
    QColor colour;
    const char* number;
  };
  for (const Case& k : {Case{0, QColor(0, 120, 0), "1"}, Case{1, QColor(255, 0, 0), "2"},
                        Case{2, QColor(255, 200, 0), "3"}, Case{3, QColor(Qt::black), "5"}}) {
    EXPECT_EQ(list->item(k.row, 2)->foreground().color(), k.colour) << k.row;
    EXPECT_EQ(list->item(k.row, 0)->text(), QString(k.number)) << k.row;
  }
  EXPECT_EQ(list->item(1, 1)->text(), QString("2024-05-17 10:11:13"));
  EXPECT_EQ(list->palette().color(QPalette::Highlight), QColor(49, 106, 197));
}

TEST_F(LogWndTest, LiveEntriesJoinTodayButNotAnOlderFile) {
  Open();
  ctx->log->Write("心跳监测线程运行...", kLevelSys);
  ASSERT_TRUE(PumpUntil([&] { return Texts().contains(QString::fromUtf8("[SYS]心跳监测线程运行...")); }));
  EXPECT_EQ(list->item(list->rowCount() - 1, 2)->foreground().color(), QColor(0, 0, 255));

  Choose(kOldFile);
  ctx->log->Write("while browsing", kLevelLog);
  // Gives the entry time to arrive, so that its absence means it was kept out and not merely late.
  Pump(std::chrono::milliseconds(100));
  EXPECT_FALSE(Texts().contains("[LOG]while browsing"));

  // Today's file holds every entry made so far, pending ones included,
  // and is listed before anything has been written to it.
  ASSERT_FALSE(std::filesystem::exists(ctx->log->FilePath()));
  ctx->log->Write("after the scan", kLevelLog);
  std::string today = ctx->log->FileName() + ".log";
  Choose(today);
  QStringList shown = Texts();
  for (const char* t : {"[SYS]心跳监测线程运行...", "[LOG]while browsing", "[LOG]after the scan"})
    EXPECT_EQ(shown.count(QString::fromUtf8(t)), 1) << t;
  ctx->log->Write("live again", kLevelLog);
  ASSERT_TRUE(PumpUntil([&] { return Texts().contains("[LOG]live again"); }));
}

TEST_F(LogWndTest, ChoosingAnotherFileWhileOneLoadsAsksToWait) {
  // A pipe holds the load open until the test writes it.
  std::string pipeName = "2024-05-18.log";
  // Opening a pipe for reading blocks until someone opens it for writing, so the load cannot end
  // early. It is made before Open() so that the tree lists it.
  ASSERT_EQ(mkfifo((folder / pipeName).c_str(), 0600), 0);
  Open();
  // Choose() would wait for the load to finish, which cannot happen yet.
  wnd->Tree()->setCurrentItem(Node(pipeName));
  ASSERT_TRUE(wnd->Loading());

  {
    BoxAnswerer boxes({QMessageBox::Ok});
    wnd->Tree()->setCurrentItem(Node(kOldFile));
    EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleInfo, "等待之前选择的日志文件载入完成后再选择新的日志文件,请稍后...")});
  }
  EXPECT_EQ(wnd->Tree()->currentItem(), Node(pipeName)) << "the loading file stays chosen";

  // This open in turn waits until the loading thread has the pipe open for reading.
  int fd = open((folder / pipeName).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string line = "2024-05-18 09:00:00 1 [ERR]from the pipe\n";
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Closing the only writer gives the reader its end of file, and with that the load finishes.
  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return !wnd->Loading(); }));
  EXPECT_EQ(wnd->CurrentFile(), pipeName);
  EXPECT_EQ(Texts(), QStringList({"[ERR]from the pipe"}));
  Choose(kOldFile);
  // Once the load is over another file can be chosen again, and all five entries of the old one
  // appear.
  EXPECT_EQ(list->rowCount(), 5);
}

TEST_F(LogWndTest, ClearEmptiesTheChosenFileAndItsRows) {
  Open();
  auto menu = wnd->BuildTreeMenu();
  QAction* clear = menu->findChild<QAction*>("id2023");
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->text(), QString::fromUtf8("清空"));
  {
    // No file has been chosen yet, so the command has nothing to act on and must leave the old
    // file as it is.
    BoxAnswerer boxes({QMessageBox::Ok});
    clear->trigger();
    EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleInfo, "请在左侧选择一个要清空的日志文件。")});
  }
  EXPECT_GT(std::filesystem::file_size(folder / kOldFile), 0u);

  Choose(kOldFile);
  ASSERT_GT(list->rowCount(), 0);
  wnd->BuildTreeMenu()->findChild<QAction*>("id2023")->trigger();
  // The file stays in place at zero length; file_size would throw if it had been removed.
  EXPECT_EQ(std::filesystem::file_size(folder / kOldFile), 0u);
  EXPECT_EQ(list->rowCount(), 0);
}

}  // namespace
}  // namespace hadlex::ui::testing
