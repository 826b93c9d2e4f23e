// The view (CHadlexView): tab areas, the remote tab limit and confirmations, the header
// menu, quick connect into the remote tabs and hiding the connect row. (No "hadlex" in
// this program's name: the client's one-instance check counts such processes.)
#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>
#include <QPointer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "dialog_boxes.h"
#include "client_settings.h"
#include "file_wnd.h"
#include "hadlex_view.h"
#include "platform/profile_file.h"
#include "task_queue.h"
#include "tool_wnd.h"
#include "ui_fixture.h"

// The share client library keeps the name of its debug log file in a global
// it never frees (allocated by its first context). Only that frame is
// excused, and only in this program, whose remote panes list shares; the slow
// unwinder lets the frame be seen through the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:debug_set_logfile\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace hadlex::ui::testing {
namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

class ViewTest : public UiTest {
 protected:
  void SetUp() override {
    Settings() = ClientSettings{};
    UiTest::SetUp();
    ctx->settings.localAddress = "127.0.0.1";
    view = std::make_unique<CHadlexView>(*ctx);
    view->Tool()->SetConnector([](const std::string&, const std::string&, const std::string&,
                                  std::string&) { return 1; });
  }
  void TearDown() override {
    view.reset();
    UiTest::TearDown();
  }
  void Press(int id) { view->Tool()->findChild<QToolButton*>(QStringLiteral("id%1").arg(id))->click(); }
  QString TabText(int i) { return view->RemoteTabs()->tabText(i); }
  // Quick connect to an address; true when the bar refused it as already shown.
  // Boxes of the panes' listings (no share server here) are closed as they come.
  bool RefusedAsShown(const char* address) {
    view->Tool()->findChild<QLineEdit*>("id1009")->setText(U(address));
    const int tabs = view->RemoteTabCount();
    const bool wasShown = view->IsHostShown(address);
    const int before = anyBox->seen.size();
    view->Tool()->Connect();
    const QString refusal = U("提示|该站点已在远程窗口中，请断开后再试!");
    PumpUntil([&] {
      return anyBox->seen.mid(before).contains(refusal) || (!wasShown && view->IsHostShown(address)) ||
             view->RemoteTabCount() != tabs;
    }, std::chrono::seconds(2));
    return anyBox->seen.mid(before).contains(refusal);
  }
  std::unique_ptr<BoxAnswerer> anyBox;
  std::unique_ptr<CHadlexView> view;
};

TEST_F(ViewTest, TabAreasStartWithTheirPanesAndCaptions) {
  auto* local = view->findChild<QTabWidget*>("id2000");
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(local->count(), 1);
  EXPECT_EQ(local->tabText(0), U("本地"));
  EXPECT_TRUE(view->LocalPane()->IsLocal());
  ASSERT_NE(view->findChild<QTabWidget*>("id2001"), nullptr);
  ASSERT_EQ(view->RemoteTabCount(), 1);
  EXPECT_EQ(TabText(0), U("远程: "));
  EXPECT_FALSE(view->RemotePane(0)->IsConnected());
  auto* bottom = view->findChild<QTabWidget*>("id2002");
  ASSERT_NE(bottom, nullptr);
  QStringList names;
  for (int i = 0; i < bottom->count(); ++i) names << bottom->tabText(i);
  EXPECT_EQ(names, (QStringList{U("任务队列"), U("已完成任务"), U("日志")}));
  // Until a remote pane is used, the local pane is the active one.
  EXPECT_EQ(view->ActivePane(), view->LocalPane());
}

TEST_F(ViewTest, NewTabStopsAtTwentyOne) {
  for (int i = 1; i < kMaxRemoteTabs; ++i) Press(tool_id::kNewTab);
  ASSERT_EQ(view->RemoteTabCount(), 21);
  EXPECT_EQ(view->RemoteTabs()->currentIndex(), 20);
  BoxAnswerer boxes({QMessageBox::Ok});
  Press(tool_id::kNewTab);
  EXPECT_EQ(boxes.seen, QStringList{U("警告|已达最大标签数量,请删除部分标签后再试!")});
  EXPECT_EQ(view->RemoteTabCount(), 21);
}

TEST_F(ViewTest, ClosingATabAsksAndAsksAgainWhileTasksWait) {
  view->NewRemoteTab();
  ASSERT_EQ(view->RemoteTabCount(), 2);
  const QString sure = U("确认|确定要删除该标签吗？");
  const QString tasks = U("确认|队列中有未完成的任务,确定要删除？");

  {
    BoxAnswerer boxes({QMessageBox::No});
    EXPECT_FALSE(view->CloseRemoteTab(1));
    EXPECT_EQ(boxes.seen, QStringList{sure});
    EXPECT_EQ(view->RemoteTabCount(), 2);
  }
  {
    BoxAnswerer boxes({QMessageBox::Yes});
    Press(tool_id::kCloseTab);  // the current tab
    EXPECT_EQ(boxes.seen, QStringList{sure});
    EXPECT_EQ(view->RemoteTabCount(), 1);
  }
  auto task = MakeTask(ctx->env, FileItem{}, SiteEndpoint{}, SiteEndpoint{}, kDirectionUpload, false);
  ctx->queue->Add(task, false);
  {
    BoxAnswerer boxes({QMessageBox::Yes, QMessageBox::No});
    EXPECT_FALSE(view->CloseRemoteTab(0));
    EXPECT_EQ(boxes.seen, (QStringList{sure, tasks}));
    EXPECT_EQ(view->RemoteTabCount(), 1);
  }
  BoxAnswerer boxes({QMessageBox::Yes, QMessageBox::Yes});
  EXPECT_TRUE(view->CloseRemoteTab(0));
  EXPECT_EQ(view->RemoteTabCount(), 0);
}

TEST_F(ViewTest, ClosingATabDoesNotWaitForItsListing) {
  // A share server that takes the connection and never answers.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  const int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(445);
  ::inet_pton(AF_INET, "127.0.0.77", &at.sin_addr);
  if (::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(server, 4) != 0) {
    ::close(server);
    GTEST_SKIP() << "cannot listen on port 445 here";
  }
  SiteRecord site;
  site.host = "127.0.0.77";
  ASSERT_TRUE(view->OpenSite(site));
  QPointer<CFileWnd> pane = view->CurrentRemotePane();
  pollfd wait{server, POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 5000), 1) << "the listing never came";
  const int held = ::accept(server, nullptr, nullptr);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(pane->Busy());

  std::atomic<bool> released{false};
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    released = true;
    ::shutdown(held, SHUT_RDWR);
  });
  BoxAnswerer boxes({QMessageBox::Yes}, /*closeRest=*/true);
  EXPECT_TRUE(view->CloseRemoteTab(0));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(released) << "closing the tab waited for the listing";
  release.join();
  // Once its listing has ended the pane goes, and shows nothing on the way.
  EXPECT_TRUE(PumpUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return pane.isNull();
  }, std::chrono::seconds(30)));
  EXPECT_EQ(boxes.seen, QStringList{U("确认|确定要删除该标签吗？")});
  ::close(held);
  ::close(server);
}

TEST_F(ViewTest, HeaderMenuOffersCloseOnlyOverATab) {
  auto ids = [](QMenu& m) {
    std::vector<std::pair<int, QString>> out;
    for (QAction* a : m.actions()) out.emplace_back(a->data().toInt(), a->text());
    return out;
  };
  auto over = view->TabHeaderMenu(0);
  EXPECT_EQ(ids(*over), (std::vector<std::pair<int, QString>>{{2025, U("删除标签")}, {2026, U("新建标签")}}));
  auto beside = view->TabHeaderMenu(-1);
  EXPECT_EQ(ids(*beside), (std::vector<std::pair<int, QString>>{{2026, U("新建标签")}}));
}

TEST_F(ViewTest, QuickConnectFillsAFreeTabAndRefusesAHostShown) {
  anyBox = std::make_unique<BoxAnswerer>(std::vector<QMessageBox::StandardButton>{}, true);
  view->Tool()->findChild<QLineEdit*>("id1020")->setText("editor");
  view->Tool()->findChild<QLineEdit*>("id1026")->setText("pw");
  EXPECT_FALSE(RefusedAsShown("127.0.0.1"));
  ASSERT_EQ(view->RemoteTabCount(), 1);
  EXPECT_EQ(TabText(0), U("远程: 127.0.0.1"));
  EXPECT_TRUE(view->IsHostShown("127.0.0.1"));
  SiteRecord last;
  ASSERT_TRUE(view->CurrentSite(last));
  EXPECT_EQ(last.host, "127.0.0.1");
  EXPECT_EQ(last.user, "editor");
  EXPECT_EQ(last.password, "pw");

  EXPECT_TRUE(RefusedAsShown("127.0.0.1"));
  EXPECT_EQ(view->RemoteTabCount(), 1);

  // No free tab left: the next host gets a tab of its own.
  EXPECT_FALSE(RefusedAsShown("127.0.0.2"));
  ASSERT_TRUE(PumpUntil([&] { return view->IsHostShown("127.0.0.2"); }));
  ASSERT_EQ(view->RemoteTabCount(), 2);
  EXPECT_EQ(TabText(1), U("远程: 127.0.0.2"));
  EXPECT_EQ(view->RemoteTabs()->currentIndex(), 1);
  view.reset();  // before the answerer: a late listing box is still closed
}

TEST_F(ViewTest, BarCommandsReachTheQueueAndTheActivePane) {
  // Nothing selected, no site connected: each command answers with its box.
  const std::pair<int, const char*> rows[] = {
      {tool_id::kStartTask, kMsgSelectToStart},
      {tool_id::kPauseTask, kMsgSelectToPause},
      {tool_id::kDeleteTask, kMsgSelectToDelete},
      {tool_id::kAddTask, "请先连接至远程主机，再执行本操作。"},
  };
  for (const auto& [id, text] : rows) {
    BoxAnswerer boxes({QMessageBox::Ok});
    Press(id);
    ASSERT_TRUE(PumpUntil([&] { return !boxes.seen.isEmpty(); })) << id;
    EXPECT_EQ(boxes.First(), U("提示|") + U(text)) << id;
  }
}

TEST_F(ViewTest, ToggleHidesTheConnectRowAndRecordsIt) {
  view->show();
  QWidget* row = view->Tool()->findChild<QWidget*>("connectRow");
  ASSERT_TRUE(row->isVisible());
  Press(tool_id::kToggleBar);
  EXPECT_FALSE(row->isVisible());
  EXPECT_TRUE(view->Tool()->findChild<QToolButton*>("id1073")->isVisible());
  EXPECT_EQ(ReadProfileString(dir / kSettingFile, "HIDEFASTCONN", "VALUE").value_or(""), "1");
  Press(tool_id::kToggleBar);
  EXPECT_TRUE(row->isVisible());
  EXPECT_EQ(ReadProfileString(dir / kSettingFile, "HIDEFASTCONN", "VALUE").value_or(""), "0");
}

}  // namespace
}  // namespace hadlex::ui::testing
