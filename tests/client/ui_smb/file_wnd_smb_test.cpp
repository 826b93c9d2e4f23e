// Remote file panes and the remote browser against a real smbd in a network
// namespace: share lists, remote folders and the tasks made between panes.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <unistd.h>

#include "dialog_boxes.h"
#include "explorer_remote_dlg.h"
#include "file_list_ctrl.h"
#include "file_wnd.h"
#include "platform/smb_share.h"
#include "smbd_lab.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

using hadlex::test::WriteText;

// Fixture for the pane tests. One smbd lab serves the whole suite, while each test gets its own
// UiContext, temporary folder and a pair of panes, local and remote, that name each other as peer.
// Pane work can go on after a call returns, so the tests pump the event loop until Busy() is false
// before they read rows, folders or the queue. What happened on the share is checked through
// Smbd(), the server's own files on disk.
class RemotePaneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The skip returns at once, so without root the lab is not brought up and host_ stays empty.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespace";
    lab_.Up("uip", 97);
    host_ = lab_.Address(2);
  }
  static void TearDownTestSuite() { lab_.Down(); }
  static std::filesystem::path Smbd() { return lab_.Smbd(); }

  void SetUp() override {
    // A fatal failure here keeps the test body from running, but TearDown still runs; that works
    // because resetting an empty unique_ptr does nothing.
    ASSERT_TRUE(lab_.IsUp()) << "smbd did not come up";
    UiContextOptions o;
    o.realShares = true;
    ctx = std::make_unique<UiContext>(dir.Path(), o);
    ctx->settings.autoStart = 0;  // tasks stay idle: nothing is copied here
    ctx->settings.doubleClickAdds = 0;
    // Made straight on the server's disk, so each test starts with a "clips" folder inside the
    // "open" share. TearDown removes it again, since the server outlives the test and leftovers
    // would upset the row and entry counts.
    std::filesystem::create_directories(Smbd() / "open" / "clips");
    ASSERT_EQ(ConnectShare(Server(), "root", "secret1"), 1);

    local = std::make_unique<CFileWnd>(*ctx, true);
    remote = std::make_unique<CFileWnd>(*ctx, false);
    // The lambdas read the unique_ptr when they are called, not now. Once TearDown has reset
    // local, the remote pane's source therefore yields null instead of a dangling pointer.
    local->SetPeerSource([this] { return remote.get(); });
    remote->SetPeerSource([this] { return local.get(); });
    localFolder = dir.Path() / "mine";
    std::filesystem::create_directories(localFolder / "sub");
    WriteText(localFolder / "a.mxf", "clip data");
    local->ShowFolder(localFolder.string());
  }
  void TearDown() override {
    // Both panes were built on *ctx, so they have to be gone before the context is.
    local.reset();
    remote.reset();
    ctx.reset();
    // The error_code overloads report a failed removal here instead of throwing out of TearDown.
    // Only the folder transfer test makes "sub"; in the other tests there is nothing to remove.
    std::error_code ec;
    std::filesystem::remove_all(Smbd() / "open" / "clips", ec);
    std::filesystem::remove_all(Smbd() / "open" / "sub", ec);
  }

  std::string Server() const { return "\\\\" + host_; }
  // Shows a folder and waits for its listing to end. The ASSERT macros return from this helper
  // only: a failure marks the test as failed, but the caller goes on with its next line.
  void Open(CFileWnd& pane, const std::string& folder) {
    pane.ShowFolder(folder);
    ASSERT_TRUE(PumpUntil([&] { return !pane.Busy(); }));
    ASSERT_EQ(pane.Folder(), folder);
  }
  // Finds a row by the text shown in its name column and takes the first match. An invalid index
  // means no such row, so the tests use isValid() to check both presence and absence.
  static QModelIndex Row(CFileWnd& pane, const std::string& name) {
    CFileListCtrl* list = pane.List();
    for (int i = 0; i < list->model()->rowCount(); ++i)
      if (list->model()->index(i, kColName).data().toString().toStdString() == name) return list->RowIndex(i);
    return {};
  }
  static QString Text(const QModelIndex& row, int column) { return row.siblingAtColumn(column).data().toString(); }
  // Replaces the pane's selection with the named rows. Select adds each row to those already
  // chosen, and NoUpdate moves the current row without touching the selection, so the last name
  // ends up current and all of them stay selected.
  static void Select(CFileWnd& pane, std::initializer_list<const char*> names) {
    pane.List()->clearSelection();
    for (const char* n : names) {
      const QModelIndex r = Row(pane, n);
      ASSERT_TRUE(r.isValid()) << n;
      pane.List()->selectionModel()->select(r, QItemSelectionModel::Select | QItemSelectionModel::Rows);
      pane.List()->selectionModel()->setCurrentIndex(r, QItemSelectionModel::NoUpdate);
    }
  }

  static inline SmbdLab lab_;
  static inline std::string host_;

  // Members are destroyed in reverse order, so the temporary folder declared here goes after the
  // context and panes that use it.
  hadlex::test::TempDir dir;
  std::unique_ptr<UiContext> ctx;
  std::unique_ptr<CFileWnd> local, remote;
  std::filesystem::path localFolder;
};

TEST_F(RemotePaneTest, ShareListHidesDollarSharesAndFoldersListOnAThread) {
  ASSERT_TRUE(remote->OpenSite(host_, "root", "secret1"));
  EXPECT_TRUE(remote->IsConnected());
  // Waits for the row as well as for an idle pane, so an idle moment before the shares are shown
  // does not end the wait early.
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy() && Row(*remote, Server() + "\\open").isValid(); }));
  EXPECT_EQ(remote->Folder(), Server());
  // Share rows read \\host\share.
  EXPECT_TRUE(Row(*remote, Server() + "\\priv").isValid());
  EXPECT_FALSE(Row(*remote, Server() + "\\hidden$").isValid());
  EXPECT_FALSE(Row(*remote, Server() + "\\IPC$").isValid());
  EXPECT_FALSE(Row(*remote, "[返回上层目录]").isValid());
  EXPECT_EQ(Text(Row(*remote, Server() + "\\open"), kColType), QString::fromUtf8("文件夹"));

  // A share opens with its parent row, folders first.
  remote->ActivateRow(Row(*remote, Server() + "\\open"));
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  EXPECT_EQ(remote->Folder(), Server() + "\\open");
  EXPECT_EQ(remote->Endpoint().folder, Server() + "\\open");
  CFileListCtrl* list = remote->List();
  // Three rows: the parent row, "clips" from SetUp and the server's welcome.txt.
  ASSERT_EQ(list->model()->rowCount(), 3);
  EXPECT_EQ(Text(list->RowIndex(0), kColName), QString::fromUtf8("[返回上层目录]"));
  EXPECT_EQ(Text(list->RowIndex(1), kColName), "clips");
  EXPECT_EQ(Text(list->RowIndex(2), kColName), "welcome.txt");
  EXPECT_EQ(Text(list->RowIndex(2), kColSize), "19 B");
  EXPECT_EQ(list->ItemAt(list->RowIndex(2))->fullPath, Server() + "\\open\\welcome.txt");

  // The parent row of a share root leads back to the share list.
  remote->ActivateRow(list->RowIndex(0));
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  EXPECT_EQ(remote->Folder(), Server());

  // Deleting a share from the list removes nothing in it.
  Select(*remote, {(Server() + "\\open").c_str()});
  {
    BoxAnswerer boxes(QMessageBox::Yes);
    remote->DeleteSelected();
    // Two boxes are expected, the question answered with Yes and then the refusal. The refusal is
    // at index 1, and value(1) gives an empty string rather than failing if it is absent.
    ASSERT_TRUE(PumpUntil([&] { return !remote->Busy() && boxes.seen.size() == 2; }));
    EXPECT_EQ(boxes.seen.value(1), Seen(kTitleInfo, "该文件不能被删除。"));
  }
  EXPECT_TRUE(std::filesystem::exists(Smbd() / "open" / "welcome.txt"));
  // Another host typed into the path box is not shown in this pane.
  auto* path = remote->findChild<QLineEdit*>("id1073");
  path->setText("\\\\10.9.9.9\\open");
  remote->GoToTyped();
  // Checked without pumping: the refused path must not have started a listing, and the pane stays
  // on its own host's share list.
  EXPECT_FALSE(remote->Busy());
  EXPECT_EQ(remote->Folder(), Server());
}

TEST_F(RemotePaneTest, AddTasksBetweenPanesMakesUploadsAndDownloads) {
  ASSERT_TRUE(remote->OpenSite(host_, "root", "secret1"));
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  Select(*local, {"a.mxf"});
  {
    BoxAnswerer boxes({QMessageBox::Ok});
    local->AddTasks();  // the share list is no folder to deliver to
    EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleInfo, "请在远程主机中选择一个合法的共享文件夹再执行传输操作!")});
  }
  EXPECT_EQ(ctx->queue->Size(), 0);

  Open(*remote, Server() + "\\open");
  // Folders alone make no task.
  Select(*local, {"sub"});
  local->AddTasks();
  ASSERT_TRUE(PumpUntil([&] { return !local->Busy(); }));
  EXPECT_EQ(ctx->queue->Size(), 0);

  Select(*local, {"a.mxf", "sub"});
  local->AddTasks();
  ASSERT_TRUE(PumpUntil([&] { return !local->Busy(); }));
  // Two rows were selected but only the file became a task; the folder beside it is passed over.
  ASSERT_EQ(ctx->queue->Size(), 1);
  auto up = ctx->queue->At(0);
  EXPECT_EQ(up->direction, kDirectionUpload);
  EXPECT_EQ(up->file.name, "a.mxf");
  EXPECT_EQ(up->file.fullPath, (localFolder / "a.mxf").string());
  EXPECT_EQ(up->source.host, "localhost");
  EXPECT_EQ(up->source.folder, localFolder.string());
  EXPECT_EQ(up->destination.host, host_);
  EXPECT_EQ(up->destination.user, "root");
  EXPECT_EQ(up->destination.folder, Server() + "\\open");
  EXPECT_EQ(up->state.load(), kTaskIdle);  // AUTORUNTASK off
  EXPECT_EQ(up->urgent, 0);

  // Rows dragged from the remote pane onto the local one download, urgent
  // tasks go to the head of the queue.
  Select(*remote, {"welcome.txt"});
  local->DropRows(remote->List());
  // The drop is called on the local pane, but the wait is on the remote one, whose rows are being
  // turned into tasks.
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  ASSERT_EQ(ctx->queue->Size(), 2);
  auto down = ctx->queue->At(1);
  EXPECT_EQ(down->direction, kDirectionDownload);
  EXPECT_EQ(down->file.fullPath, Server() + "\\open\\welcome.txt");
  EXPECT_EQ(down->destination.folder, localFolder.string());
  // welcome.txt is still selected, so the same file is queued a second time: the size goes from 2
  // to 3, and the urgent copy is at index 0 although it was added last.
  remote->AddUrgentTasks();
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  ASSERT_EQ(ctx->queue->Size(), 3);
  EXPECT_EQ(ctx->queue->At(0)->urgent, 1);
  EXPECT_TRUE(ctx->queue->RunGate().IsSet());
}

TEST_F(RemotePaneTest, TransferFolderMirrorsTheTreeOnTheShare) {
  WriteText(localFolder / "sub" / "one.mxf", "1");
  std::filesystem::create_directories(localFolder / "sub" / "deep");
  WriteText(localFolder / "sub" / "deep" / "two.mxf", "22");
  // The files under "sub" were written after SetUp had shown the folder, so the pane is read
  // again.
  local->Refresh();
  ASSERT_TRUE(remote->OpenSite(host_, "root", "secret1"));
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  Open(*remote, Server() + "\\open");
  Select(*local, {"sub"});
  local->TransferFolder();
  ASSERT_TRUE(PumpUntil([&] { return !local->Busy(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(std::filesystem::is_directory(Smbd() / "open" / "sub" / "deep"));
  ASSERT_EQ(ctx->queue->Size(), 2);
  std::map<std::string, std::string> target;
  for (auto& t : ctx->queue->Snapshot()) {
    EXPECT_EQ(t->direction, kDirectionUpload);
    target[t->file.name] = t->file.targetFolder;
  }
  EXPECT_EQ(target["one.mxf"], Server() + "\\open\\sub\\");
  EXPECT_EQ(target["two.mxf"], Server() + "\\open\\sub\\deep\\");
}

TEST_F(RemotePaneTest, RemoteDeleteAndRenameWorkOnTheShare) {
  std::filesystem::create_directories(Smbd() / "open" / "clips" / "old" / "deeper");
  WriteText(Smbd() / "open" / "clips" / "old" / "deeper" / "x.mxf", "x");
  WriteText(Smbd() / "open" / "clips" / "take.mxf", "take");
  ASSERT_TRUE(remote->OpenSite(host_, "root", "secret1"));
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  Open(*remote, Server() + "\\open\\clips");

  Select(*remote, {"old"});
  {
    BoxAnswerer boxes({QMessageBox::Yes});
    remote->DeleteSelected();
    // "old" holds a folder with a file in it, yet one confirmation covers the whole tree.
    ASSERT_TRUE(PumpUntil([&] { return !remote->Busy() && !Row(*remote, "old").isValid(); }));
    EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleWarning, "您确认要删除远程站点上的文件\"old\"吗？")});
  }
  EXPECT_FALSE(std::filesystem::exists(Smbd() / "open" / "clips" / "old"));

  Select(*remote, {"take.mxf"});
  // Set up before RenameSelected, because the dialog has to be filled in and confirmed while it is
  // open.
  WhenModal([&](QWidget* w) {
    w->findChild<QLineEdit*>("id1095")->setText("take 2.mxf");
    w->findChild<QPushButton*>("id1")->click();
  });
  remote->RenameSelected();
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy() && Row(*remote, "take 2.mxf").isValid(); }));
  EXPECT_EQ(hadlex::test::ReadText(Smbd() / "open" / "clips" / "take 2.mxf"), "take");
}

// Backspace goes up a folder on a share too, and from a share's top to the
// host's shares; Alt+Up likewise.
TEST_F(RemotePaneTest, BackspaceAndAltUpGoUpOnTheShare) {
  ASSERT_TRUE(remote->OpenSite(host_, "root", "secret1"));
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  Open(*remote, Server() + "\\open\\clips");
  // sendEvent does not take ownership, so the events can live on the stack and this one can be
  // sent again at the end.
  QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
  QApplication::sendEvent(remote->List(), &back);
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy() && remote->Folder() == Server() + "\\open"; }))
      << remote->Folder();
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::AltModifier);
  QApplication::sendEvent(remote->List(), &up);
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy() && remote->Folder() == Server(); })) << remote->Folder();
  EXPECT_TRUE(Row(*remote, Server() + "\\open").isValid()) << "the share list";
  // The share list has nothing above it.
  QApplication::sendEvent(remote->List(), &back);
  // Nothing is expected to change, so there is no condition to wait for; the short pump gives a
  // wrongly started listing time to show.
  Pump(std::chrono::milliseconds(100));
  EXPECT_EQ(remote->Folder(), Server());
}

// Names a share cannot take are refused before asking it, with the limit or
// the characters, in the user's words.
TEST_F(RemotePaneTest, NamesTheShareCannotTakeAreRefusedWithTheReason) {
  WriteText(Smbd() / "open" / "clips" / "take.mxf", "take");
  ASSERT_TRUE(remote->OpenSite(host_, "root", "secret1"));
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  Open(*remote, Server() + "\\open\\clips");
  auto typeName = [](const std::string& name) {
    // The name is captured by value: the handler runs after typeName has returned, when a
    // reference to its argument could be dangling.
    WhenModal([name](QWidget* w) {
      w->findChild<QLineEdit*>("id1095")->setText(QString::fromStdString(name));
      w->findChild<QPushButton*>("id1")->click();
    });
  };
  {
    BoxAnswerer boxes({QMessageBox::Ok});
    typeName(std::string(300, 'n'));
    remote->NewFolder();
    ASSERT_TRUE(PumpUntil([&] { return !boxes.seen.isEmpty(); }));
    EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleInfo, "名称过长:名称最多255个字符,现有300个,请缩短名称")});
  }
  Select(*remote, {"take.mxf"});
  {
    BoxAnswerer boxes({QMessageBox::Ok});
    typeName("take:2?.mxf");
    remote->RenameSelected();
    ASSERT_TRUE(PumpUntil([&] { return !boxes.seen.isEmpty(); }));
    EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleInfo, "名称含非法字符 : ?:请去掉这些字符后重试")});
  }
  ASSERT_TRUE(PumpUntil([&] { return !remote->Busy(); }));
  EXPECT_TRUE(std::filesystem::exists(Smbd() / "open" / "clips" / "take.mxf"));
  // The single entry left is take.mxf, so the refused folder was not created and the refused
  // rename left no second file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Smbd() / "open" / "clips"), {}), 1);
}

TEST_F(RemotePaneTest, RemoteBrowserPicksAFolderOfASite) {
  SiteRecord site;
  site.siteName = "archive";
  site.host = host_;
  site.user = "root";
  site.password = "secret1";
  // A null result means the site was added.
  ASSERT_EQ(ctx->sites->AddSite(site), nullptr);
  CExploerRemoteDlg dlg(*ctx);
  ASSERT_TRUE(dlg.FillHosts());
  dlg.ChooseHost(0);
  auto* list = dlg.List();
  auto names = [&] {
    QStringList n;
    for (int i = 0; i < list->count(); ++i) n << list->item(i)->text();
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return !dlg.Busy() && list->count() > 0; }));
  EXPECT_TRUE(names().contains("open"));
  EXPECT_FALSE(names().contains("hidden$"));
  // "确定" needs a folder inside a share.
  dlg.findChild<QPushButton*>("id1")->click();
  // A QDialog's result is Rejected until it is accepted, so this shows that the click did not
  // accept the dialog while only the share list was shown.
  EXPECT_EQ(dlg.result(), QDialog::Rejected);

  auto row = [&](const QString& text) {
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text() == text) return list->item(i);
    // The cast gives both returns the same type, which a lambda without a declared return type
    // needs.
    return static_cast<QListWidgetItem*>(nullptr);
  };
  // The list's signals are emitted directly in place of mouse clicks: a double click opens a
  // folder, a single click only puts its path into the "chosen" box.
  emit list->itemDoubleClicked(row("open"));
  ASSERT_TRUE(PumpUntil([&] { return !dlg.Busy() && dlg.Shown() == Server() + "\\open"; }));
  EXPECT_EQ(names(), (QStringList{QString::fromUtf8("[返回上层目录]"), "clips"}));  // folders only
  emit list->itemClicked(row("clips"));
  EXPECT_EQ(dlg.findChild<QLineEdit*>("chosen")->text().toStdString(), Server() + "\\open\\clips");
  dlg.findChild<QPushButton*>("id1")->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.Folder(), Server() + "\\open\\clips");
  EXPECT_EQ(dlg.Site().host, host_);
  EXPECT_EQ(dlg.Site().user, "root");
  EXPECT_EQ(dlg.Site().folder, Server() + "\\open\\clips");
}

}  // namespace
}  // namespace hadlex::ui::testing
