// The main window: menus, status panes and their updates, the after-all
// action, the start-up warning and the exit sequence.
#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QHeaderView>
#include <QSplitter>
#include <QTableView>
#include <QStatusBar>
#include <QTextBrowser>
#include <QMouseEvent>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "about_dlg.h"
#include "dialog_boxes.h"
#include "client_settings.h"
#include "cover_dlg.h"
#include "plan_action_dlg.h"
#include "dir_watcher_dlg.h"
#include "setting_dlg.h"
#include "site_dlg.h"
#include "tool_wnd.h"
#include "ui_widgets.h"
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include "file_wnd.h"
#include "hadlex_view.h"
#include "main_frame.h"
#include "queue_list_ctrl.h"
#include "queue_wnd.h"
#include "platform/profile_file.h"
#include "test_gateway.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

// Checks the main window from the outside: the tests put tasks, settings or notices into a
// UiContext and read back labels, dialogs, saved files and task states. The context exists from
// SetUp() on, but the window is built only by the first call of Frame(), so a test can prepare the
// queue and settings before that. Timers and notices carry changes to the widgets, so a test pumps
// the event loop until the expected state shows. A modal dialog holds up the call that opens it,
// so whatever answers it has to be armed before the action is triggered.
QString U(const char* s) { return QString::fromUtf8(s); }

// A task that holds the running state until the queue stops it.
class HeldTask : public CTask {
 public:
  using CTask::CTask;
  // Reports running and returns at once without copying anything, so the state stays put until the
  // test or the queue changes it.
  int Start() override {
    state = kTaskRunning;
    return 1;
  }
  int Pause() override {
    state = kTaskPaused;
    return 3;
  }
  int Stop() override {
    stops++;
    state = kTaskStopped;
    return 4;
  }
  // Atomic, so the test can read the count while Stop() runs on another thread.
  std::atomic<int> stops{0};
};

// The class of the modal dialog that `act` opens (closed at once), or "".
QString DialogOpenedBy(const std::function<void()>& act) {
  QString opened;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    // A dialog's exec() runs its own event loop inside act(), and the timer fires there. The class
    // name comes with its namespace, as in "hadlex::ui::CSiteDlg". If several dialogs open one
    // after the other, the last one's name is returned.
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      opened = QString::fromLatin1(d->metaObject()->className());
      d->reject();
    }
  });
  // Started before act(), which may not return until its dialog is closed. The timer repeats every
  // 20 ms, so it does not matter how late the dialog appears.
  closer.start(20);
  act();
  return opened;
}

class FrameTest : public UiTest {
 protected:
  // Builds the context itself instead of calling the base set-up, because it needs its own
  // options: no real shares, and a shutdown command that only creates the file "powered-off". That
  // file is how a test sees that a power-off was carried out.
  void SetUp() override {
    Settings() = ClientSettings{};  // process-wide: no values from an earlier test
    UiContextOptions o;
    o.realShares = false;
    o.shutdownCommand = "touch " + (dir / "powered-off").string();
    ctx = std::make_unique<UiContext>(dir.Path(), o);
  }
  // The window was built on *ctx, so it has to go before the base class cleans up.
  void TearDown() override {
    frame.reset();
    UiTest::TearDown();
  }
  // Builds the window on the first call and again after frame.reset(), which is how a test plays a
  // restart of the program. Anything the constructor should find must be in place before the first
  // call, and Pane() counts as one.
  CMainFrame& Frame() {
    if (!frame) frame = std::make_unique<CMainFrame>(*ctx);
    return *frame;
  }
  QLabel* Pane(const char* name) { return Frame().findChild<QLabel*>(name); }
  // Shows the frame and waits for the view's start-up (no ZELIP box expected).
  void ShowStarted() {
    // Set before the window is shown, because the start-up warns with a box when the address is
    // empty.
    ctx->settings.SetGatewayAddress("127.0.0.1");
    Frame().show();
    ASSERT_TRUE(PumpUntil([&] { return Frame().View()->Started(); }));
  }
  // Closes the frame, answering the exit question with `answer`; returns its text.
  QString CloseAnswering(QMessageBox::StandardButton answer) {
    // The question is asked while close() runs, so the answerer must exist before it. After a yes
    // the exit goes on once this has returned; a test that needs its end waits for the exited
    // signal.
    BoxAnswerer boxes({answer});
    Frame().close();
    return boxes.First();
  }
  std::unique_ptr<CMainFrame> frame;
};

TEST_F(FrameTest, MenusCarryTheirIdsAndTexts) {
  struct Row {
    int id;
    const char* menu;
    const char* text;
  };
  const Row rows[] = {
      {32784, "站点(&S)", "站点管理(&M)"},   {57665, "站点(&S)", "退出(&X)"},
      {32790, "任务(&T)", "开始任务(&S)"},   {32789, "任务(&T)", "暂停任务(&P)"},
      {32791, "任务(&T)", "停止任务(&E)"},   {32792, "任务(&T)", "全部开始(&B)"},
      {32793, "任务(&T)", "全部暂停(&D)"},   {32794, "任务(&T)", "全部停止(&G)"},
      {32796, "任务(&T)", "计划任务(&O)"},   {32801, "设置(&I)", "目录同步(&S)"},
      {32780, "设置(&I)", "选项(&O)"},       {57670, "帮助(&H)", "用户手册(&H)"},
      {57664, "帮助(&H)", "关于(&A)..."},
  };
  QStringList menus;
  for (QAction* m : Frame().menuBar()->actions()) menus << m->text();
  // Compares the whole list, so an extra top-level menu or a changed order fails too.
  EXPECT_EQ(menus, (QStringList{U("站点(&S)"), U("任务(&T)"), U("设置(&I)"), U("帮助(&H)")}));
  for (const Row& r : rows) {
    QAction* a = Frame().Action(r.id);
    ASSERT_NE(a, nullptr) << r.id;
    EXPECT_EQ(a->text(), U(r.text)) << r.id;
    EXPECT_EQ(a->data().toInt(), r.id);
    // Action() finds an action by its id alone; the search through the menu bar shows that it also
    // hangs in the expected menu.
    bool inMenu = false;
    for (QAction* m : Frame().menuBar()->actions())
      if (m->text() == U(r.menu) && m->menu()->actions().contains(a)) inMenu = true;
    EXPECT_TRUE(inMenu) << r.id;
  }
}

TEST_F(FrameTest, StatusPanesStartWithTheirTextsAndWidths) {
  struct Row {
    const char* name;
    const char* text;
    int width;  // 0: not fixed
  };
  // Keep the rows in the bar's order from left to right: the last loop compares the x of each pane
  // with that of the row before it.
  const Row rows[] = {{"pane0", "就绪", 0},         {"CAP", "CAP", 0},
                      {"NUM", "NUM", 0},            {"SCRL", "SCRL", 0},
                      {"id102", "同步开启", 100},    {"id103", "任务队列:0个任务", 180},
                      {"id32524", "ZEL:", 0}};
  QStringList order;
  for (const Row& r : rows) {
    QLabel* p = Pane(r.name);
    ASSERT_NE(p, nullptr) << r.name;
    EXPECT_EQ(p->text(), U(r.text)) << r.name;
    if (r.width) {
      EXPECT_EQ(p->width(), r.width) << r.name;
    }
  }
  // Left to right in the bar.
  Frame().show();
  // The x positions are read after show(), since a layout places its widgets only once it has been
  // activated.
  for (size_t i = 1; i < std::size(rows); ++i)
    EXPECT_LT(Pane(rows[i - 1].name)->x(), Pane(rows[i].name)->x()) << rows[i].name;
}

TEST_F(FrameTest, TimerShowsSyncsAndQueueSize) {
  std::filesystem::create_directory(dir / "watched");
  auto job = std::make_unique<SyncJob>();
  job->localFolder = (dir / "watched").string();
  job->remoteFolder = "\\\\127.0.0.1\\share\\in";
  job->site.host = "127.0.0.1";
  // A null result means the job was accepted.
  ASSERT_EQ(ctx->syncs->Add(std::move(job)), nullptr);
  ctx->queue->Add(CTask::Make<HeldTask>(ctx->env), false);
  ctx->queue->At(0)->state = kTaskIdle;  // stays put: the runner only starts queued tasks

  Frame();
  // The pane starts out as "同步开启", so this text proves that a tick has run. The job is in the list
  // but not started, and only started ones count as on.
  ASSERT_TRUE(PumpUntil([&] { return Pane("id102")->text() == U("同步关闭"); }, std::chrono::seconds(3)));
  // Read without pumping again: the queue pane must be up to date by the time the sync pane is.
  EXPECT_EQ(Pane("id103")->text(), U("任务队列:1个任务"));
  ctx->syncs->Start(0);
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(PumpUntil([&] { return Pane("id102")->text() == U("1个同步开启"); }, std::chrono::seconds(3)));
  EXPECT_LT(t.elapsed(), 2000);  // one tick, with room for a loaded machine
}

// The toolbar bar follows the bytes under way: a finished file still counts
// for its run, a row that failed or stopped does not.
TEST_F(FrameTest, ToolbarBarFollowsTheQueuesBytes) {
  // Reset before a task is added, so the queued task is not started and keeps its state while the
  // bar is read.
  ctx->queue->RunGate().Reset();
  auto held = [&](int state, int64_t size, int64_t done) {
    auto t = CTask::Make<HeldTask>(ctx->env);
    t->state = state;
    t->file.size = size;
    t->bytesDone = done;
    ctx->queue->Add(t, false);
    return t;
  };
  // Must stay out of the sum: with its bytes the first value would be 460 of 1400, or 32 percent,
  // instead of 12.
  held(kTaskError, 1000, 410);
  auto a = held(kTaskRunning, 100, 50);
  auto b = held(kTaskQueued, 300, 0);
  auto* bar = Frame().findChild<QProgressBar*>(IdName(tool_id::kProgress));
  ASSERT_NE(bar, nullptr);
  // 50 of 100 + 300 bytes is 12.5 percent, shown as 12.
  ASSERT_TRUE(PumpUntil([&] { return bar->value() == 12; }, std::chrono::seconds(3))) << bar->value();
  a->bytesDone = 100;
  a->state = kTaskDone;
  ctx->queue->RemoveTask(a);
  // The task has already left the queue, so its 100 bytes can only stay in the run through this
  // notice. The bar then stands at 100 of 400, or 25 percent.
  ctx->env->Notify(kNoticeCompletedAdd, a);
  ASSERT_TRUE(PumpUntil([&] { return bar->value() == 25; }, std::chrono::seconds(3))) << bar->value();
  // With the last unfinished task stopped nothing is under way, so the bar falls to 0 and the
  // finished 100 bytes no longer count.
  b->state = kTaskStopped;
  ASSERT_TRUE(PumpUntil([&] { return bar->value() == 0; }, std::chrono::seconds(3))) << bar->value();
  EXPECT_TRUE(bar->toolTip().isEmpty());
}

// At 1366x768 the queue shows some ten rows; splitters and the lists'
// columns (widths and order) come back as the user left them.
TEST_F(FrameTest, LayoutIsKeptAndTheQueueIsNoKeyhole) {
  Frame().resize(1366, 768);
  ShowStarted();
  Pump(std::chrono::milliseconds(200));
  QTableView* queue = Frame().View()->Queue()->List();
  // Integer division, so a row that is only partly in view does not count.
  const int rows = queue->viewport()->height() / queue->verticalHeader()->defaultSectionSize();
  EXPECT_GE(rows, 9) << queue->viewport()->height();

  QHeaderView* columns = queue->horizontalHeader();
  columns->resizeSection(CQueueListCtrl::kColSource, 300);
  // moveSection() takes positions on screen, not column numbers, so the column's present position
  // is looked up first.
  columns->moveSection(columns->visualIndex(CQueueListCtrl::kColState), 1);
  QSplitter* vertical = Frame().View()->VerticalSplitter();
  vertical->setSizes({200, 400});
  // Read back instead of expecting 200 and 400, because the splitter scales the requested sizes to
  // the space it has.
  const QList<int> sizes = vertical->sizes();
  const auto file = dir / kLayoutFile;
  ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(file); }, std::chrono::seconds(3)))
      << "saved a moment after a change";
  frame.reset();  // the last state is written as the window goes

  // A second window on the same directory, which has to pick up the saved layout. It gets the same
  // size as the first, or the splitter sizes could not be compared exactly.
  Frame().resize(1366, 768);
  ShowStarted();
  Pump(std::chrono::milliseconds(200));
  queue = Frame().View()->Queue()->List();
  EXPECT_EQ(queue->horizontalHeader()->sectionSize(CQueueListCtrl::kColSource), 300);
  EXPECT_EQ(queue->horizontalHeader()->visualIndex(CQueueListCtrl::kColState), 1);
  EXPECT_EQ(Frame().View()->VerticalSplitter()->sizes(), sizes);
}

TEST_F(FrameTest, GatewayPaneFollowsTheHeartbeat) {
  hadlex::test::TestGateway gateway;
  ctx->settings.SetGatewayAddress("127.0.0.1");
  ctx->gateway->SetGatewayPort(gateway.Port());
  // The test gateway's port goes to both the context's gateway and the window, since each is set
  // separately.
  Frame().SetGatewayPort(gateway.Port());
  QLabel* pane = Pane("id32524");
  ASSERT_TRUE(PumpUntil([&] { return pane->text() == U(kGatewayReachableText); }));
  EXPECT_EQ(pane->palette().color(QPalette::WindowText), QColor(0, 0, 255));
  // The first answered beat lets the next tick fill the pool, once.
  ASSERT_TRUE(PumpUntil([&] { return ctx->gateway->FillCount() == 1; }));

  gateway.SetResponder([](const TerminalFrame& f) -> std::optional<std::string> {
    if (f.type == CMD_TERMINAL_CON) return std::string("\x01close");
    return hadlex::test::TestGateway::PassAll(f);
  });
  ASSERT_TRUE(PumpUntil([&] { return pane->text() == U(kGatewayLostText); }));
  EXPECT_EQ(pane->palette().color(QPalette::WindowText), QColor(255, 0, 0));
  // Losing contact must not fill the pool a second time.
  EXPECT_EQ(ctx->gateway->FillCount(), 1);
}

// The heartbeat's run ends after its limit; the status must still follow a
// gateway that goes away afterwards, within about one beat.
TEST_F(FrameTest, GatewayPaneTurnsToLostSoonAfterTheDaemonStops) {
  // Held by pointer so that the test can end the daemon halfway through while the window lives on.
  auto gateway = std::make_unique<hadlex::test::TestGateway>();
  ctx->settings.SetGatewayAddress("127.0.0.1");
  ctx->gateway->SetGatewayPort(gateway->Port());
  // Set before the first call of Frame(), so the heartbeat has these times from the beginning.
  // With a run limit of 1000 ms, the 1500 ms pump below reaches past the end of the first run.
  ctx->gateway->SetHeartbeatTiming(std::chrono::milliseconds(300), std::chrono::milliseconds(1000));
  Frame().SetGatewayPort(gateway->Port());
  Frame().resize(1366, 700);
  Frame().show();
  QLabel* pane = Pane("id32524");
  ASSERT_TRUE(PumpUntil([&] { return pane->text() == U(kGatewayReachableText); }));
  Pump(std::chrono::milliseconds(1500));  // past the first run's limit
  gateway.reset();
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(PumpUntil([&] { return pane->text() == U(kGatewayLostText); }, std::chrono::seconds(5)));
  // Tighter than the 5 s wait above, so a pane that turns late fails here with a limit of its own.
  EXPECT_LT(t.elapsed(), 3000);
  // The long text is not cut, and its tooltip holds it whole.
  EXPECT_GE(pane->width(), pane->fontMetrics().horizontalAdvance(pane->text()));
  EXPECT_EQ(pane->toolTip(), pane->text());
}

// Files that go across without the gateway's verdict are named in the status
// bar until the user acknowledges them: contact coming back does not.
TEST_F(FrameTest, UnverifiedTransfersAreNamedInTheStatusBarUntilAcknowledged) {
  QLabel* warn = Pane("unverified");
  ASSERT_NE(warn, nullptr);
  ShowStarted();
  EXPECT_FALSE(warn->isVisible());
  // One notice stands for one file, so two of them make the count 2.
  ctx->env->Notice(kNoticeUnverified);
  ctx->env->Notice(kNoticeUnverified);
  ASSERT_TRUE(PumpUntil([&] { return warn->isVisible(); }));
  EXPECT_EQ(warn->text(), U("警告:2个文件未经网关验证"));
  ctx->sink.GatewayNotice(kNoticeGatewayReachable);
  Pump(std::chrono::milliseconds(100));
  EXPECT_TRUE(warn->isVisible());
  ctx->env->Notice(kNoticeUnverified);
  ASSERT_TRUE(PumpUntil([&] { return warn->text() == U("警告:3个文件未经网关验证"); }));
  EXPECT_TRUE(warn->toolTip().contains(U("单击此处表示已知晓")));
  // Sent straight to the label as a press and a release. sendEvent() returns after the label has
  // handled them, so the result is checked without pumping.
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent click(type, QPointF(2, 2), warn->mapToGlobal(QPointF(2, 2)), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(warn, &click);
  }
  EXPECT_FALSE(warn->isVisible());
  // A later one starts a new count.
  ctx->env->Notice(kNoticeUnverified);
  ASSERT_TRUE(PumpUntil([&] { return warn->isVisible(); }));
  EXPECT_EQ(warn->text(), U("警告:1个文件未经网关验证"));
}

TEST_F(FrameTest, EmptyGatewayAddressWarnsAtStart) {
  BoxAnswerer boxes({QMessageBox::Ok});
  Frame().show();
  ASSERT_TRUE(PumpUntil([&] { return Frame().View()->Started() && !boxes.seen.isEmpty(); }));
  EXPECT_EQ(boxes.First(), U("警告|请在[设置]-[选项]中设置ZEL网关的IP地址!"));
  // The warning does not hold up the queue: its run gate is open all the same.
  EXPECT_TRUE(ctx->queue->RunGate().IsSet());
}

TEST_F(FrameTest, ClosingWithARunningTaskAsksAndNoKeepsTheWindow) {
  ShowStarted();
  auto task = CTask::Make<HeldTask>(ctx->env);
  task->file.name = "a.mxf";
  task->state = kTaskRunning;
  ctx->queue->Add(task, false);

  EXPECT_EQ(CloseAnswering(QMessageBox::No), U("提示|任务队列有任务正在运行，点击'是'继续退出？"));
  // Gives an exit that was wrongly begun time to show before the window is checked.
  Pump(std::chrono::milliseconds(100));
  EXPECT_TRUE(Frame().isVisible());
  EXPECT_FALSE(Frame().Exiting());
  EXPECT_EQ(task->state, kTaskRunning);

  // Connected before the second close, so the signal cannot be missed. The window object outlives
  // it, as the fixture owns it, and can still be asked below.
  bool exited = false;
  QObject::connect(&Frame(), &CMainFrame::exited, [&] { exited = true; });
  EXPECT_EQ(CloseAnswering(QMessageBox::Yes), U("提示|任务队列有任务正在运行，点击'是'继续退出？"));
  ASSERT_TRUE(PumpUntil([&] { return exited; }, std::chrono::seconds(15)));
  EXPECT_FALSE(Frame().isVisible());
  // At least once, because the exit sequence may stop a task more than once.
  EXPECT_GE(task->stops.load(), 1);
  EXPECT_EQ(ctx->queue->Size(), 0);
}

TEST_F(FrameTest, ExitSavesTheLocalFolderAndTheSettings) {
  ShowStarted();
  std::filesystem::create_directory(dir / "here");
  Frame().View()->LocalPane()->ShowFolder((dir / "here").string());
  bool exited = false;
  QObject::connect(&Frame(), &CMainFrame::exited, [&] { exited = true; });
  // With no running task the exit still asks, but with the plain question.
  EXPECT_EQ(CloseAnswering(QMessageBox::Yes), U("提示|确认要退出吗？"));
  ASSERT_TRUE(PumpUntil([&] { return exited; }));
  auto saved = ReadProfileString(dir / kSettingFile, "LOCALPATH", "VALUE");
  ASSERT_TRUE(saved.has_value());
  // Compared with the pane's own Folder(), so the test does not depend on the form in which the
  // pane keeps a path.
  EXPECT_EQ(*saved, Frame().View()->LocalPane()->Folder());
  EXPECT_EQ(ReadProfileString(dir / kSettingFile, "ZELIP", "VALUE").value_or(""), "127.0.0.1");
}

TEST_F(FrameTest, AfterAllActionExitsOrPowersOffWithoutAsking) {
  ShowStarted();
  // The countdown's answer: "是" at once.
  int countdowns = 0;
  ctx->sink.SetDialogFactory("countdown", [&](const Question&, QWidget*) {
    ++countdowns;
    return Reply{Answer::Yes, {}};
  });

  // Here 2 powers off and 1 exits. The power-off runs the shutdown command from SetUp(), so the
  // file "powered-off" appears, and the window itself must not begin to exit.
  ctx->settings.afterAll = 2;
  ctx->sink.Notice(kNoticeAfterAll);
  ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(dir / "powered-off"); }));
  EXPECT_FALSE(Frame().Exiting());

  ctx->settings.afterAll = 1;
  // A running task would make a close by the user ask first. The after-all exit has to stop it
  // without that question.
  auto task = CTask::Make<HeldTask>(ctx->env);
  task->state = kTaskRunning;
  ctx->queue->Add(task, false);
  bool exited = false, boxShown = false;
  QObject::connect(&Frame(), &CMainFrame::exited, [&] { exited = true; });
  ctx->sink.Notice(kNoticeAfterAll);
  ASSERT_TRUE(PumpUntil([&] {
    if (QApplication::activeModalWidget()) {
      boxShown = true;
      QApplication::activeModalWidget()->close();
    }
    return exited;
  }, std::chrono::seconds(15)));
  EXPECT_FALSE(boxShown);
  // One countdown for each of the two notices.
  EXPECT_EQ(countdowns, 2);
}

TEST_F(FrameTest, CountdownAnsweredNoKeepsRunning) {
  ShowStarted();
  ctx->sink.SetDialogFactory("countdown", [](const Question&, QWidget*) { return Reply{Answer::No, {}}; });
  ctx->settings.afterAll = 1;
  ctx->sink.Notice(kNoticeAfterAll);
  // Nothing should happen here, so there is no condition to wait for; the pump gives a wrong exit
  // time to start.
  Pump(std::chrono::milliseconds(200));
  EXPECT_FALSE(Frame().Exiting());
  EXPECT_TRUE(Frame().isVisible());
}

TEST_F(FrameTest, MissingUserManualIsLogged) {
  std::vector<std::string> logged;
  QObject::connect(&ctx->sink, &QtNoticeSink::logEntry, [&](const LogEntry& e) { logged.push_back(e.text); });
  int opened = 0;
  // Counts its calls and reports success, so a call for the missing file would show in the count.
  Frame().SetHelpOpener([&](const QString&) { return ++opened > 0; });
  // Makes sure that there is no manual; removing a file that does not exist is no error.
  std::filesystem::remove(Frame().HelpPath().toStdString());
  {
    BoxAnswerer boxes({QMessageBox::Ok});
    Frame().Action(57670)->trigger();
    ASSERT_TRUE(PumpUntil([&] {
      for (const auto& t : logged)
        if (t.find("用户手册[") != std::string::npos && t.find("]不存在!") != std::string::npos) return true;
      return false;
    }));
    // The user is told too, not only the log.
    ASSERT_TRUE(PumpUntil([&] { return !boxes.seen.isEmpty(); }));
    EXPECT_TRUE(boxes.First().startsWith(U("警告|用户手册["))) << boxes.First().toStdString();
  }
  EXPECT_EQ(opened, 0);
}

// The manual opens in a window of the program's own, whatever the desktop has.
TEST_F(FrameTest, UserManualOpensInItsOwnWindow) {
  const std::filesystem::path help = Frame().HelpPath().toStdString();
  std::filesystem::create_directories(help.parent_path());
  const bool existed = std::filesystem::exists(help);
  // Written only when no manual is there, and only then removed at the end, so an existing one is
  // left alone. The stream is a temporary: the file is flushed and closed at the end of this
  // statement, before the action reads it.
  if (!existed) std::ofstream(help) << "<html><body><h1>Hadlex 用户手册</h1></body></html>";
  Frame().Action(57670)->trigger();
  QWidget* window = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (window = Frame().findChild<QWidget*>("manualWindow")) != nullptr; }));
  auto* text = window->findChild<QTextBrowser*>("manualText");
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(text->toPlainText().isEmpty());
  window->close();
  if (!existed) std::filesystem::remove(help);
}

TEST_F(FrameTest, TaskMenuActsAsTheQueueCommands) {
  // With an empty queue and no remote site each command answers with its box.
  const std::pair<int, const char*> rows[] = {
      {32790, kMsgSelectToStart}, {32789, kMsgSelectToPause}, {32791, kMsgSelectToPause},
      {32792, kMsgQueueEmpty},    {32793, kMsgQueueEmpty},    {32794, kMsgQueueEmpty},
      {32796, "请先连接至远程主机，再执行本操作。"},
  };
  for (const auto& [id, text] : rows) {
    // A new answerer for each command, so First() is the box of this one and not of an earlier
    // row.
    BoxAnswerer boxes({QMessageBox::Ok});
    Frame().Action(id)->trigger();
    ASSERT_TRUE(PumpUntil([&] { return !boxes.seen.isEmpty(); })) << id;
    EXPECT_EQ(boxes.First(), U("提示|") + U(text)) << id;
  }
  // Waits for the queue's commands to end before the fixture takes the window and context apart.
  ctx->queue->JoinCommands();
}

TEST_F(FrameTest, MenusAndBarOpenTheirDialogs) {
  struct Row {
    int id;
    // True for a toolbar button, found by its object name "id1071"; false for a menu action, found
    // through Action().
    bool bar;
    const char* className;
  };
  const Row rows[] = {{32784, false, "hadlex::ui::CSiteDlg"},
                      {32801, false, "hadlex::ui::CDirWatcherDlg"},
                      {32780, false, "hadlex::ui::CSettingDlg"},
                      {1071, true, "hadlex::ui::CSettingDlg"}};
  for (const Row& r : rows) {
    const QString opened = DialogOpenedBy([&] {
      if (r.bar)
        Frame().View()->Tool()->findChild<QToolButton*>(QStringLiteral("id%1").arg(r.id))->click();
      else
        Frame().Action(r.id)->trigger();
    });
    EXPECT_EQ(opened, QString::fromLatin1(r.className)) << r.id;
  }
}

TEST_F(FrameTest, SiteManagerQuickConnectFillsTheBarAndConnects) {
  SiteRecord site;
  site.siteName = "archive";
  site.host = "192.168.7.7";
  site.user = "cut";
  site.password = "pw";
  ASSERT_EQ(ctx->sites->AddSite(site), nullptr);
  ctx->settings.localAddress = "192.168.7.1";
  std::vector<std::string> calls;
  // Takes the place of the real connection: it records what the bar passes on and fails with
  // "refused", which must turn up in the message box.
  Frame().View()->Tool()->SetConnector([&](const std::string& server, const std::string& user,
                                           const std::string& password, std::string& error) {
    calls.push_back(server + "|" + user + "|" + password);
    error = "refused";
    return 0;
  });
  // Works the site dialog from inside its own event loop: selects the only site and clicks quick
  // connect. The cast gives null for other modal windows, so the timer leaves the message box that
  // follows to the answerer.
  QTimer picker;
  QObject::connect(&picker, &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<CSiteDlg*>(QApplication::activeModalWidget())) {
      d->findChild<QListWidget*>("id1021")->setCurrentRow(0);
      d->findChild<QPushButton*>("id1060")->click();
    }
  });
  picker.start(20);
  BoxAnswerer boxes({QMessageBox::Ok});
  Frame().Action(32784)->trigger();
  ASSERT_TRUE(PumpUntil([&] { return !boxes.seen.isEmpty(); }));
  EXPECT_EQ(Frame().View()->Tool()->findChild<QLineEdit*>("id1009")->text(), U("192.168.7.7"));
  // The bar shows the bare host, while the connector gets it with two leading backslashes.
  // Comparing the whole list also shows that just one connection was tried.
  EXPECT_EQ(calls, (std::vector<std::string>{"\\\\192.168.7.7|cut|pw"}));
  EXPECT_EQ(boxes.First(), U("提示|连接远程主机发生错误,refused"));
}

TEST_F(FrameTest, QuestionsOfAKindGetTheirDialog) {
  // Called only to build the window; the questions below go through the context's sink.
  Frame();
  const std::pair<const char*, const char*> rows[] = {{"overwrite", "hadlex::ui::CCoverDlg"},
                                                      {"countdown", "hadlex::ui::CPlanActionDlg"}};
  for (const auto& [kind, className] : rows) {
    Question q;
    q.kind = kind;
    q.text = "软件在30秒后，会执行退出操作。";
    q.input = "a.mxf";
    q.buttons = Buttons::YesNo;
    // Ask() returns once its dialog is closed, which DialogOpenedBy() does by rejecting it. Both
    // rows send the same question apart from its kind, so the kind alone picks the dialog.
    const QString opened = DialogOpenedBy([&] { ctx->sink.Ask(q); });
    EXPECT_EQ(opened, QString::fromLatin1(className)) << kind;
  }
}

TEST_F(FrameTest, AboutBoxShowsTitleVersionAndMaker) {
  QStringList texts;
  // Set up before the trigger, which returns only when the box is closed. The click on "id1"
  // closes it, and by then the texts have been collected.
  WhenModal([&](QWidget* w) {
    ASSERT_NE(qobject_cast<CAboutDlg*>(w), nullptr);
    for (auto* l : w->findChildren<QLabel*>()) texts << l->text();
    w->findChild<QPushButton*>("id1")->click();
  });
  Frame().Action(57664)->trigger();
  EXPECT_TRUE(texts.contains(U("Hadlex 1.3.1")));
  EXPECT_TRUE(texts.contains(U("ZEL 网关传输客户端")));
}

}  // namespace
}  // namespace hadlex::ui::testing
