// The completed-task window: rows appended by the done notice, clear and
// delete with their confirmations and log lines.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <tuple>

#include "dialog_boxes.h"
#include "notices.h"
#include "task_wnd.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

// Feeds finished tasks to the completed-task window through the notice path and reads back what
// its table shows. Done sends a notice through ctx->env, and the row appears once events are
// pumped, so tests wait for the row count before they read cells. Log lines reach logged through
// the sink in the same way. The window keeps its list in a file in the test's folder, so building
// a new CTaskWnd stands for a restart. list points into the current window and must be fetched
// again whenever wnd is replaced.
class TaskWndTest : public UiTest {
 protected:
  // The base class goes first because the window is built on the context it creates.
  void SetUp() override {
    UiTest::SetUp();
    wnd = std::make_unique<CTaskWnd>(*ctx);
    list = wnd->List();
    QObject::connect(&ctx->sink, &QtNoticeSink::logEntry,
                     [this](const LogEntry& e) { logged.push_back(QString::fromStdString(e.text)); });
  }
  void TearDown() override {
    // The window was built on *ctx, so it has to go before the base class destroys the context.
    wnd.reset();
    UiTest::TearDown();
  }
  // Makes a finished download with a fixed finish time, so whole rows can be compared as text. The
  // task is returned so that a test can still change it before the window handles the notice.
  std::shared_ptr<CTask> Done(const std::string& name, int elapsed = 0, int unverified = 0) {
    auto t = CTask::Make<CSMBTask>(ctx->env);
    t->unverified = unverified;
    t->file.name = name;
    t->file.size = 5;
    t->direction = kDirectionDownload;
    t->source.folder = "\\\\10.0.0.2\\out";
    t->destination.folder = "/home/ed/in";
    t->elapsedSeconds = elapsed;
    CalendarTime when;
    when.year = 2026, when.month = 12, when.day = 20, when.hour = 8, when.minute = 9, when.second = 10;
    t->SetTime(&CTask::lastTime, when);
    t->state = kTaskDone;
    ctx->env->Notify(kNoticeCompletedAdd, t);
    return t;
  }
  QStringList Row(int r) const {
    QStringList out;
    for (int c = 0; c < list->model()->columnCount(); ++c) out << Cell(r, c);
    return out;
  }
  // Joins row number and name, as in "2:d", so one comparison covers both the order and the
  // renumbering.
  QStringList Names() const {
    QStringList out;
    for (int r = 0; r < list->model()->rowCount(); ++r) out << Cell(r, 0) + ":" + Cell(r, 1);
    return out;
  }
  void PressDelete() {
    // sendEvent delivers the key directly: when it returns, any question has been answered and the
    // rows are already removed.
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QApplication::sendEvent(list, &del);
  }
  std::unique_ptr<CTaskWnd> wnd;
  QString Cell(int r, int c) const { return list->model()->index(r, c).data().toString(); }
  QTableView* list = nullptr;
  QStringList logged;
};

TEST_F(TaskWndTest, DoneTaskIsAppendedWithItsColumns) {
  Done("a.mxf");
  Done("b.mxf", 3661);
  ASSERT_TRUE(PumpUntil([&] { return list->model()->rowCount() == 2; }));
  QStringList titles;
  // Column 2 and those from 6 on are written as 0, since their widths depend on the font; the
  // fixed widths are compared exactly.
  for (int c = 0; c < list->model()->columnCount(); ++c)
    titles << list->model()->headerData(c, Qt::Horizontal).toString() + "/" +
                  QString::number(c == 2 || c >= 6 ? 0 : list->columnWidth(c));  // fitted below
  EXPECT_EQ(titles, QStringList({"序号/40", "名称/150", "大小/0", "方向/80", "源路径/250", "目的路径/250",
                                 "完成时间/0", "消耗时长/0", "SHA-256/0"}));
  // Size, finish time and duration are never cut.
  const QFontMetrics fm = list->fontMetrics();
  // The samples are long texts for each column, longer than those in the rows here, so the widths
  // must leave room beyond the current contents.
  EXPECT_GT(list->columnWidth(2), fm.horizontalAdvance("1023.99 MB"));
  EXPECT_GT(list->columnWidth(6), fm.horizontalAdvance("2027-01-03 05:09:49"));
  EXPECT_GT(list->columnWidth(7), fm.horizontalAdvance("23 h 59 min 59 s"));
  // An elapsed time of 0 shows as less than one second; 3661 seconds, 3600 + 60 + 1, shows as "1 h
  // 1 min 1 s" in the next row.
  EXPECT_EQ(Row(0), QStringList({"1", "a.mxf", "5 B", "<--", "\\\\10.0.0.2\\out", "/home/ed/in",
                                 "2026-12-20 08:09:10", "小于1秒", ""}));
  EXPECT_EQ(Row(1)[0], "2");
  EXPECT_EQ(Row(1)[7], "1 h 1 min 1 s");
  // Other task notices are the queue's; a finished task adds its one row and
  // touches none of the others.
  int inserted = 0, changed = 0, resets = 0;
  QAbstractItemModel* m = list->model();
  QObject::connect(m, &QAbstractItemModel::rowsInserted, wnd.get(), [&] { ++inserted; });
  QObject::connect(m, &QAbstractItemModel::dataChanged, wnd.get(), [&] { ++changed; });
  QObject::connect(m, &QAbstractItemModel::modelReset, wnd.get(), [&] { ++resets; });
  auto other = Done("c.mxf");
  // A second notice for the same task, of another kind, must not add a second row.
  ctx->env->Notify(kNoticeTaskDone, other);
  ASSERT_TRUE(PumpUntil([&] { return list->model()->rowCount() == 3; }));
  // The wait above ends as soon as the third row is there; this gives the other notice time to
  // show an unwanted effect.
  Pump(std::chrono::milliseconds(50));
  EXPECT_EQ(list->model()->rowCount(), 3);
  // One insertion and no reset: a model reset would also drop the selection in the view.
  EXPECT_EQ(std::tuple(inserted, changed, resets), std::tuple(1, 0, 0));
}

// The action's state belongs to the menu it was built with, so the menu is built again after the
// row arrives. Clearing takes effect within trigger(), while the log line still has to be pumped
// through.
TEST_F(TaskWndTest, ClearIsGreyedWhileEmptyAndLogsAtSys) {
  EXPECT_FALSE(wnd->BuildMenu()->findChild<QAction*>("id2020")->isEnabled());
  Done("a.mxf");
  ASSERT_TRUE(PumpUntil([&] { return list->model()->rowCount() == 1; }));
  auto menu = wnd->BuildMenu();
  QAction* clear = menu->findChild<QAction*>("id2020");
  ASSERT_TRUE(clear->isEnabled());
  EXPECT_EQ(clear->text(), QString::fromUtf8("清除"));
  clear->trigger();
  EXPECT_EQ(list->model()->rowCount(), 0);
  EXPECT_EQ(wnd->TaskCount(), 0);
  ASSERT_TRUE(PumpUntil([&] { return !logged.isEmpty(); }));
  EXPECT_EQ(logged.back(), QString::fromUtf8("[SYS]用户在已完成任务窗口执行了删除所有任务操作"));
}

TEST_F(TaskWndTest, DeleteKeyAsksThenRemovesTheSelectedRows) {
  for (auto n : {"a", "b", "c", "d"}) Done(n);
  ASSERT_TRUE(PumpUntil([&] { return list->model()->rowCount() == 4; }));
  // Selecting column 0 with the Rows flag extends to the whole row, and Select adds to what
  // earlier turns of the loop picked.
  auto selectRows = [&](std::initializer_list<int> rows) {
    list->clearSelection();
    for (int r : rows)
      list->selectionModel()->select(list->model()->index(r, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
  };
  selectRows({1, 2});

  {
    BoxAnswerer boxes({QMessageBox::No});
    PressDelete();
    EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleConfirm, "确认要删除吗？")});
    EXPECT_EQ(list->model()->rowCount(), 4) << "answered no";
  }
  {
    BoxAnswerer boxes({QMessageBox::Yes});
    PressDelete();
  }
  // Rows 1 and 2, b and c, are gone, and d moves up from number 4 to 2.
  EXPECT_EQ(Names(), QStringList({"1:a", "2:d"}));
  ASSERT_EQ(wnd->TaskCount(), 2);
  // The task list must stay in step with the table, as row and task share an index.
  EXPECT_EQ(wnd->Tasks()[1]->FileName(), "d");
  ASSERT_TRUE(PumpUntil([&] { return !logged.isEmpty(); }));
  // One line in all: the No left no entry, and deleting two rows at once logs a single operation.
  EXPECT_EQ(logged, QStringList({QString::fromUtf8("[SYS]用户在已完成任务窗口执行了删除任务操作")}));

  list->clearSelection();
  PressDelete();  // nothing selected: no question
  EXPECT_EQ(list->model()->rowCount(), 2);
}

// The list of one run is there at the next start, as it was left.
TEST_F(TaskWndTest, CompletedListSurvivesARestart) {
  Done("a.mxf", 61);
  Done("b.mxf");
  ASSERT_TRUE(PumpUntil([&] { return list->model()->rowCount() == 2; }));
  const QStringList first = Row(0);
  // The old window is destroyed before the new one is built, so the rows can only come from the
  // file.
  wnd.reset();
  wnd = std::make_unique<CTaskWnd>(*ctx);
  list = wnd->List();
  ASSERT_EQ(list->model()->rowCount(), 2);
  EXPECT_EQ(Row(0), first);
  EXPECT_EQ(Names(), (QStringList{"1:a.mxf", "2:b.mxf"}));
  // A cleared list stays cleared.
  wnd->ClearAll();
  // Here the new window is built while the old one still exists, so the emptied list must have
  // been saved by ClearAll and not on destruction.
  wnd = std::make_unique<CTaskWnd>(*ctx);
  EXPECT_EQ(wnd->List()->model()->rowCount(), 0);
  list = wnd->List();
}

// A file that went across without the gateway's verdict is marked in its
// row, in words and in red, and stays marked after a restart; a list saved
// before the mark existed still loads.
TEST_F(TaskWndTest, UnverifiedRowsAreMarkedAndStayMarked) {
  Done("checked.mxf");
  Done("blind.mxf", 0, 1);
  ASSERT_TRUE(PumpUntil([&] { return list->model()->rowCount() == 2; }));
  // Reads through the member list, so the same checks run on the window built after the restart
  // once list is fetched again.
  auto check = [&] {
    QAbstractItemModel* m = list->model();
    EXPECT_EQ(Cell(0, 1), "checked.mxf");
    EXPECT_EQ(Cell(1, 1), QString::fromUtf8("[未经网关验证] blind.mxf"));
    // An invalid foreground value leaves the view's normal text colour, so the checked row is not
    // coloured at all.
    EXPECT_FALSE(m->index(0, 1).data(Qt::ForegroundRole).isValid());
    for (int c = 0; c < m->columnCount(); ++c) {
      EXPECT_EQ(m->index(1, c).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0)) << c;
      EXPECT_TRUE(m->index(1, c).data(Qt::ToolTipRole).toString().contains(QString::fromUtf8(kUnverifiedNote)));
    }
  };
  check();
  wnd = std::make_unique<CTaskWnd>(*ctx);
  list = wnd->List();
  check();

  // An older list has seven fields a line.
  hadlex::test::WriteText(dir / kCompletedFile, "old.mxf\t5\t12\t/in\t\\\\10.0.0.2\\out\t2026-12-20 08:09:10\t4\n");
  // The file is read when the window is built, so it has to be written before this line. The
  // absent fields load as no mark and an empty checksum.
  wnd = std::make_unique<CTaskWnd>(*ctx);
  list = wnd->List();
  ASSERT_EQ(list->model()->rowCount(), 1);
  EXPECT_EQ(Row(0), QStringList({"1", "old.mxf", "5 B", "-->", "/in", "\\\\10.0.0.2\\out", "2026-12-20 08:09:10", "4 s", ""}));
}

// The checksum of each delivered file is shown and kept; the menu copies the
// selected rows' checksums as sha256sum prints them.
TEST_F(TaskWndTest, ChecksumsAreShownKeptAndCopied) {
  const std::string a(64, 'a'), b(64, 'b');
  auto t = Done("a.mxf");
  t->SetChecksum(a);  // before the notice is handled on the window's thread
  Done("none.mxf");
  auto u = Done("b.mxf");
  u->SetChecksum(b);
  // Both checksums are set before events are pumped here, so the rows are made with them already
  // in place.
  ASSERT_TRUE(PumpUntil([&] { return list->model()->rowCount() == 3; }));
  EXPECT_EQ(Cell(0, 8), QString::fromStdString(a));
  EXPECT_EQ(list->model()->index(0, 8).data(Qt::ToolTipRole).toString(), QString::fromStdString(a));
  EXPECT_EQ(Cell(1, 8), "");
  EXPECT_FALSE(wnd->BuildMenu()->findChild<QAction*>("id2040")->isEnabled()) << "nothing selected";
  for (int r : {0, 1, 2})
    list->selectionModel()->select(list->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  auto menu = wnd->BuildMenu();
  QAction* copy = menu->findChild<QAction*>("id2040");
  ASSERT_TRUE(copy->isEnabled());
  EXPECT_EQ(copy->text(), QString::fromUtf8("复制SHA-256"));
  copy->trigger();
  // The checksum comes first, then two blanks and the name. The selected none.mxf has no checksum
  // and is left out, and no line break follows the last entry.
  EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(a + "  a.mxf\n" + b + "  b.mxf"));
  // It must go before the window is replaced: the window would delete its child, and the
  // unique_ptr would then delete it a second time.
  menu.reset();  // a child of the window

  wnd = std::make_unique<CTaskWnd>(*ctx);
  list = wnd->List();
  EXPECT_EQ(Cell(2, 8), QString::fromStdString(b));
}

}  // namespace
}  // namespace hadlex::ui::testing
