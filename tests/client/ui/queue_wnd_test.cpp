// The queue window over a real queue: rows, the menu by task state, row
// refreshes and the commands, with tasks that hold a state without copying.
#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <ctime>
#include <thread>

#include "dialog_boxes.h"
#include "notices.h"
#include "probe_task.h"
#include "queue_list_ctrl.h"
#include "queue_wnd.h"
#include "task_queue.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

using hadlex::test::ProbeTask;

class QueueWndTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    wnd = std::make_unique<CQueueWnd>(*ctx);
    list = wnd->List();
  }
  void TearDown() override {
    wnd.reset();
    UiTest::TearDown();
  }
  // Added as the panes add tasks: into the queue, then the add notice.
  std::shared_ptr<ProbeTask> Add(const std::string& name, int state, int urgent = 0) {
    auto t = CTask::Make<ProbeTask>(ctx->env);
    t->file.name = name;
    t->file.fullPath = "/data/in/" + name;
    t->state = state;
    t->urgent = urgent;
    ctx->queue->Add(t);
    ctx->env->Notify(kNoticeTaskAdded, t);
    return t;
  }
  QString Cell(int row, int col) const {
    QModelIndex i = list->model()->index(row, col);
    return i.isValid() ? i.data().toString() : QString("<none>");
  }
  QStringList Column(int col) const {
    QStringList out;
    for (int r = 0; r < list->rowCount(); ++r) out << Cell(r, col);
    return out;
  }
  void Select(std::initializer_list<int> rows) {
    list->clearSelection();
    for (int r : rows)
      list->selectionModel()->select(list->model()->index(r, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  std::unique_ptr<CQueueWnd> wnd;
  CQueueListCtrl* list = nullptr;
};

using C = CQueueListCtrl;

TEST_F(QueueWndTest, RowShowsEveryColumnAndTheGatewayVerdict) {
  EXPECT_EQ(list->columnCount(), 12);
  EXPECT_EQ(list->model()->headerData(C::kColState, Qt::Horizontal).toString(), QString::fromUtf8("状态"));
  EXPECT_EQ(list->model()->headerData(C::kColTimeLeft, Qt::Horizontal).toString(), QString::fromUtf8("剩余时间"));
  // Speed and time left are in view without scrolling on a 1366-pixel screen.
  int width = 0;
  for (int c = 0; c < C::kColumnCount; ++c) width += list->columnWidth(c);
  EXPECT_LE(width, 1366 - 60);
  // The progress column is drawn as a bar.
  EXPECT_NE(list->itemDelegateForColumn(C::kColProgress), list->itemDelegate());

  auto t = CTask::Make<ProbeTask>(ctx->env);
  t->file.name = "clip.mxf";
  t->file.size = 2048;
  t->source.folder = "/home/ed/media";
  t->destination.folder = "\\\\10.0.0.2\\in\\news";
  t->state = kTaskError;
  t->verdict = 5;  // refused for its size
  t->percent = 150;
  t->elapsedSeconds = 61;
  t->planTime = CalendarTime::FromTime(std::time(nullptr));
  ctx->queue->Add(t);
  ctx->env->Notify(kNoticeTaskAdded, t);
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == 1; }));
  QStringList want = {"1", "clip.mxf", "2.00 KB", "-->", "/home/ed/media", "\\\\10.0.0.2\\in\\news",
                      QString::fromUtf8("发生错误 [文件大小阻止]"),
                      QString::fromStdString(TimeText(t->planTime)), "100%", "0.00 B/S", "1 min 1 s", ""};
  for (int c = 0; c < C::kColumnCount; ++c) EXPECT_EQ(Cell(0, c), want[c]) << "column " << c;

  struct Case {
    int state, verdict;
    const char* text;
  };
  for (const Case& k : {Case{kTaskError, 1, "发生错误 [文件类型阻止]"}, Case{kTaskError, 8, "发生错误 [文件并发数超限]"},
                        Case{kTaskError, 0, "发生错误"}, Case{kTaskError, -1, "发生错误 [网关验证失败]"},
                        Case{kTaskError, kVerdictPathTooLong, "发生错误 [路径过长,网关无法验证]"},
                        Case{kTaskError, 9, "发生错误"}, Case{kTaskRunning, 5, "正在传输"},
                        Case{kTaskRetry, 5, "重试 [文件大小阻止]"}}) {
    t->state = k.state;
    t->verdict = k.verdict;
    EXPECT_EQ(C::StateText(*t), QString::fromUtf8(k.text)) << k.state << "/" << k.verdict;
  }
  // Passed without the gateway, or waiting for it: the row says so.
  t->verdict = 0;
  t->state = kTaskRunning;
  t->unverified = 1;
  EXPECT_EQ(C::StateText(*t), QString::fromUtf8("正在传输 [未经网关验证]"));
  t->unverified = 0;
  t->state = kTaskQueued;
  t->heldForGateway = 1;
  EXPECT_EQ(C::StateText(*t), QString::fromUtf8("排队中... [等待网关验证]"));
  for (auto [percent, text] : {std::pair{-1, "100%"}, {0, "0%"}, {42, "42%"}, {100, "100%"}, {101, "100%"}})
    EXPECT_EQ(C::ProgressText(percent), QString(text)) << percent;
  t->direction = kDirectionDownload;
  EXPECT_EQ(C::RowTexts(*t)[C::kColDirection], QString("<--"));
}

TEST_F(QueueWndTest, ContextMenuFollowsTheTaskState) {
  struct Item {
    int id;
    const char* text;
    bool enabled;
  };
  struct Case {
    int state;
    std::vector<Item> items;
  };
  const std::vector<Case> cases = {
      {kTaskRunning, {{2013, "开始\t&Space", false}, {2014, "暂停\t&Space", true}, {2015, "停止", true}}},
      {kTaskQueued, {{2013, "开始\t&Space", false}, {2014, "暂停\t&Space", true}, {2015, "停止", true}}},
      {kTaskStopped, {{2013, "重新开始\t&Space", true}, {2014, "暂停\t&Space", false}, {2015, "停止", false}}},
      {kTaskError, {{2013, "重新开始\t&Space", true}, {2014, "暂停\t&Space", false}, {2015, "停止", false}}},
      {kTaskPaused, {{2013, "开始\t&Space", true}, {2014, "暂停\t&Space", false}, {2015, "停止", true}}},
      {kTaskIdle, {{2013, "开始\t&Space", true}, {2014, "暂停\t&Space", false}, {2015, "停止", false}}},
      {kTaskPlanned, {{2015, "停止", true}}},
      {kTaskLoop, {{2034, "结束循环", true}}},
      {kTaskRetry, {}},
  };
  for (const Case& k : cases) Add("s" + std::to_string(k.state), k.state);
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == static_cast<int>(cases.size()); }));

  const std::vector<Item> head = {{2016, "刷新 &F5", true}, {2009, "全部开始", true}, {2010, "全部暂停", true},
                                  {2011, "全部停止", true}, {2036, "打开所在文件夹", true}};
  const std::vector<Item> tail = {{2012, "删除", true}, {2032, "删除所有", true}};
  auto check = [&](int row, std::vector<Item> middle) {
    std::vector<Item> want = head;
    want.insert(want.end(), middle.begin(), middle.end());
    want.insert(want.end(), tail.begin(), tail.end());
    auto menu = wnd->BuildMenu(row);
    std::vector<QAction*> got;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) got.push_back(a);
    ASSERT_EQ(got.size(), want.size()) << "row " << row;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i]->text(), QString::fromUtf8(want[i].text)) << "row " << row << " item " << i;
      EXPECT_EQ(got[i]->data().toInt(), want[i].id) << "row " << row << " item " << i;
      EXPECT_EQ(got[i]->objectName(), QString("id%1").arg(want[i].id));
      EXPECT_EQ(got[i]->isEnabled(), want[i].enabled) << "row " << row << " item " << i;
    }
  };
  for (size_t r = 0; r < cases.size(); ++r) check(static_cast<int>(r), cases[r].items);
  check(-1, {});  // no task under the cursor
}

TEST_F(QueueWndTest, ProgressNoticeRewritesTheStatusColumnsAndSamplesSpeedOncePerSecond) {
  auto t = Add("news.mxf", kTaskRunning);
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == 1; }));
  t->SetFileName("renamed.mxf");  // not one of the columns a progress notice rewrites
  t->percent = 40;
  t->elapsedSeconds = 5;
  t->speedMark = 1;
  t->bytesDone = 1 + (int64_t{1} << 30);
  t->file.size = t->bytesDone + (int64_t{1} << 31);
  t->lastRefresh = std::time(nullptr) - 2;
  ctx->env->Notify(kNoticeTaskChanged, t);
  ASSERT_TRUE(PumpUntil([&] { return Cell(0, C::kColProgress) == "40%"; }));
  EXPECT_EQ(Cell(0, C::kColSpeed), QString("500.00 MB/S"));  // 2^30 bytes in 2 s
  EXPECT_EQ(Cell(0, C::kColElapsed), QString("5 s"));
  EXPECT_EQ(Cell(0, C::kColTimeLeft), QString("4 s"));  // 2^31 bytes left at 2^29 a second
  EXPECT_EQ(Cell(0, C::kColState), QString::fromUtf8("正在传输"));
  EXPECT_EQ(Cell(0, C::kColName), QString("news.mxf"));

  // Within the same second a running row keeps its speed sample; the rest follows.
  t->bytesDone = t->bytesDone + (int64_t{1} << 29);
  t->percent = 60;
  ctx->env->Notify(kNoticeTaskChanged, t);
  ASSERT_TRUE(PumpUntil([&] { return Cell(0, C::kColProgress) == "60%"; }));
  EXPECT_EQ(Cell(0, C::kColSpeed), QString("500.00 MB/S"));

  // A pause clears speed and time left at once, inside the same second too.
  t->bytesDone = t->bytesDone + (int64_t{1} << 29);
  t->percent = 80;
  t->state = kTaskPaused;
  ctx->env->Notify(kNoticeTaskChanged, t);
  ASSERT_TRUE(PumpUntil([&] { return Cell(0, C::kColProgress) == "80%"; }));
  EXPECT_EQ(Cell(0, C::kColSpeed), QString("0.00 B/S"));
  EXPECT_EQ(Cell(0, C::kColState), QString::fromUtf8("暂停"));
  EXPECT_EQ(Cell(0, C::kColTimeLeft), QString());

  // Going on, it samples afresh; a stop clears the speed again and keeps the time it ran.
  t->state = kTaskRunning;
  t->bytesDone = t->bytesDone + (int64_t{1} << 30);
  t->lastRefresh = std::time(nullptr) - 2;
  ctx->env->Notify(kNoticeTaskChanged, t);
  ASSERT_TRUE(PumpUntil([&] { return Cell(0, C::kColSpeed) == QString("500.00 MB/S"); }));
  t->elapsedSeconds = 3;
  t->state = kTaskStopped;
  ctx->env->Notify(kNoticeTaskChanged, t);
  ASSERT_TRUE(PumpUntil([&] { return Cell(0, C::kColState) == QString::fromUtf8("终止"); }));
  EXPECT_EQ(Cell(0, C::kColSpeed), QString("0.00 B/S"));
  EXPECT_EQ(Cell(0, C::kColTimeLeft), QString());
  EXPECT_EQ(Cell(0, C::kColElapsed), QString("3 s"));
}

TEST_F(QueueWndTest, RowsFollowAddsRemovalsAndEveryRefreshRequest) {
  ctx->queue->StopRunners();
  Add("a", kTaskIdle);
  auto b = Add("b", kTaskIdle);
  Add("c", kTaskIdle);
  Add("u", kTaskIdle, /*urgent=*/1);
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == 4; }));
  EXPECT_EQ(Column(C::kColName), QStringList({"u", "a", "b", "c"}));
  EXPECT_EQ(Column(C::kColIndex), QStringList({"1", "2", "3", "4"}));

  // A finished task leaves the queue, then its row goes.
  ctx->queue->RemoveTask(b);
  ctx->env->Notify(kNoticeTaskDone, b);
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == 3; }));
  EXPECT_EQ(Column(C::kColName), QStringList({"u", "a", "c"}));
  EXPECT_EQ(Column(C::kColIndex), QStringList({"1", "2", "3"})) << "numbers follow at once, none twice";
  ctx->env->Notice(kNoticeRefreshRows);
  ASSERT_TRUE(PumpUntil([&] { return Column(C::kColIndex) == QStringList({"1", "2", "3"}); }));

  // Requests inside one second are not lost: the last queue state is shown.
  ctx->queue->Remove(0);
  wnd->RefreshRows();
  ctx->queue->Remove(0);
  wnd->RefreshRows();
  ASSERT_TRUE(PumpUntil([&] { return Column(C::kColName) == QStringList({"c"}); }, std::chrono::seconds(4)));
  EXPECT_EQ(wnd->TaskCount(), 1);

  // A task leaves after a refresh has read the rows, and its notice is handled
  // before those rows arrive: its row does not come back for good.
  auto d = Add("d", kTaskIdle);
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == 2; }));
  Pump(std::chrono::milliseconds(1100));  // past the limit: the next refresh runs at once
  wnd->RefreshRows();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // read, not yet shown
  ctx->queue->RemoveTask(d);
  ctx->sink.taskNotice(kNoticeTaskDone, d);
  ASSERT_EQ(list->rowCount(), 1);
  int resets = 0;
  QObject::connect(list->model(), &QAbstractItemModel::modelReset, wnd.get(), [&] { ++resets; });
  ASSERT_TRUE(PumpUntil([&] { return resets > 0; }));  // the old rows
  EXPECT_TRUE(PumpUntil([&] { return Column(C::kColName) == QStringList({"c"}); }, std::chrono::seconds(3)))
      << Column(C::kColName).join(",").toStdString();
}

// The filter box keeps the rows whose name, paths or status hold the words,
// as the rows change; a row filtered out leaves the selection.
TEST_F(QueueWndTest, FilterBoxKeepsTheMatchingRows) {
  ctx->queue->StopRunners();
  auto a = Add("news.mxf", kTaskIdle);
  auto b = Add("tool.exe", kTaskIdle);
  b->verdict = 1;
  b->state = kTaskError;
  Add("promo.mov", kTaskIdle);
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == 3; }));
  ctx->env->Notify(kNoticeTaskChanged, b);
  ASSERT_TRUE(PumpUntil([&] { return Cell(1, C::kColState).startsWith(QString::fromUtf8("发生错误")); }));
  auto shown = [&] {
    QStringList out;
    for (int r = 0; r < list->rowCount(); ++r)
      if (!list->isRowHidden(r)) out << Cell(r, C::kColName);
    return out;
  };
  Select({0, 2});
  wnd->FilterBox()->setText(QString::fromUtf8("文件类型阻止"));
  EXPECT_EQ(shown(), QStringList({"tool.exe"}));
  EXPECT_TRUE(list->SelectedTasks().empty()) << "hidden rows leave the selection";
  wnd->FilterBox()->setText("  .M ");  // case and spaces do not matter
  EXPECT_EQ(shown(), QStringList({"news.mxf", "promo.mov"}));
  // A row whose status changes is held against the filter again.
  a->state = kTaskError;
  a->verdict = 1;
  wnd->FilterBox()->setText(QString::fromUtf8("阻止"));
  ctx->env->Notify(kNoticeTaskChanged, a);
  ASSERT_TRUE(PumpUntil([&] { return shown() == QStringList({"news.mxf", "tool.exe"}); }));
  wnd->FilterBox()->clear();
  EXPECT_EQ(shown().size(), 3);
}

TEST_F(QueueWndTest, ANoticeRewritesOnlyTheRowOfItsTask) {
  ctx->queue->StopRunners();
  auto a = Add("a", kTaskRunning);
  auto b = Add("b", kTaskRunning);
  auto c = Add("c", kTaskRunning);
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == 3; }));
  Pump(std::chrono::milliseconds(1200));  // the add refreshes are over
  QStringList rowA = {Cell(0, C::kColProgress), Cell(0, C::kColState)};
  QStringList rowC = {Cell(2, C::kColProgress), Cell(2, C::kColState)};

  std::vector<std::pair<int, int>> changed;  // first and last row of each change
  int reset = 0, inserted = 0, removed = 0;
  QAbstractItemModel* m = list->model();
  QObject::connect(m, &QAbstractItemModel::dataChanged, wnd.get(),
                   [&](const QModelIndex& from, const QModelIndex& to) { changed.emplace_back(from.row(), to.row()); });
  QObject::connect(m, &QAbstractItemModel::modelReset, wnd.get(), [&] { ++reset; });
  QObject::connect(m, &QAbstractItemModel::rowsInserted, wnd.get(), [&] { ++inserted; });
  QObject::connect(m, &QAbstractItemModel::rowsRemoved, wnd.get(), [&] { ++removed; });
  b->percent = 37;
  ctx->sink.taskNotice(kNoticeTaskChanged, b);
  EXPECT_EQ(changed, (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(Cell(1, C::kColProgress), QString("37%"));
  EXPECT_EQ(QStringList({Cell(0, C::kColProgress), Cell(0, C::kColState)}), rowA);
  EXPECT_EQ(QStringList({Cell(2, C::kColProgress), Cell(2, C::kColState)}), rowC);

  // A task gone removes its one row; an added one inserts one.
  ctx->queue->RemoveTask(b);
  ctx->sink.taskNotice(kNoticeTaskDone, b);
  EXPECT_EQ(removed, 1);
  Add("d", kTaskIdle);
  EXPECT_TRUE(PumpUntil([&] { return inserted == 1; }));
  EXPECT_EQ(reset, 0) << "no notice rebuilds every row";
  EXPECT_EQ(Column(C::kColName), QStringList({"a", "c", "d"}));
}

TEST_F(QueueWndTest, CommandsActOnTheTasksTheRowsShow) {
  ctx->queue->StopRunners();
  auto gone = Add("gone", kTaskIdle);
  auto run = Add("run", kTaskRunning);
  auto keep = Add("keep", kTaskStopped);
  ASSERT_TRUE(PumpUntil([&] { return list->rowCount() == 3; }));

  // Space toggles the selection: running pauses, paused queues again.
  Select({1});
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  QApplication::sendEvent(list, &space);
  EXPECT_EQ(run->state, kTaskPaused);
  QApplication::sendEvent(list, &space);
  EXPECT_EQ(run->state, kTaskQueued);

  // Stop from the menu asks first.
  {
    BoxAnswerer boxes({QMessageBox::Yes});
    wnd->BuildMenu(1)->findChild<QAction*>("id2015")->trigger();
    EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleConfirm, "确认要停止该任务吗？")});
  }
  EXPECT_EQ(run->state, kTaskStopped);

  // The queue lost its first task without the window hearing of it: the
  // selected row still means "run", not whatever now sits at position 1.
  ctx->queue->Remove(0);
  Select({1});
  wnd->BuildMenu(1)->findChild<QAction*>("id2012")->trigger();
  ASSERT_EQ(ctx->queue->Size(), 1);
  EXPECT_EQ(ctx->queue->At(0), keep);
  EXPECT_EQ(list->rowCount(), 1) << "rows of tasks no longer queued go at once";
  EXPECT_EQ(list->FindRow(run.get()), -1);
  EXPECT_EQ(gone->state, kTaskIdle);

  std::vector<std::string> launched;
  wnd->SetLauncher([&](const std::vector<std::string>& cmd) {
    launched = cmd;
    return true;
  });
  Select({list->FindRow(keep.get())});
  wnd->RunCommand(CQueueWnd::kIdOpenFolder);
  EXPECT_EQ(launched, (std::vector<std::string>{"xdg-open", "/data/in"}));
}

}  // namespace
}  // namespace hadlex::ui::testing
