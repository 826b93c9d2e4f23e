// The directory sync dialog over the test's own "Sync.ini".
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <sstream>

#include "dialog_boxes.h"
#include "dir_watcher_dlg.h"

namespace hadlex::ui::testing {
namespace {

// Drives the sync dialog through its buttons and checks three places against each other: the
// controls, the jobs in ctx->syncs and the lines of "Sync.ini". The fixture replaces both folder
// pickers with canned answers, so a test sets nextLocal and nextRemote before it presses a browse
// button. Message boxes block the press that opens them, so an answerer is made before that press
// and its record is compared afterwards.
QString U8(const char* t) { return QString::fromUtf8(t); }

// Both are captions of the one start/stop button; which one shows tells whether the selected job
// is running.
const char* const kStart = "启动同步(&S)";
const char* const kClose = "关闭同步(&S)";

// Each test starts with two real folders, "clips" and "news", and an open dialog without jobs.
class DirWatcherDlgTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    std::filesystem::create_directories(dir / "clips");
    std::filesystem::create_directories(dir / "news");
    Open();
  }
  void TearDown() override {
    // The dialog was built on *ctx, so it goes before the base tears down.
    dlg.reset();
    UiTest::TearDown();
  }

  // Also used in mid-test to get a dialog with fresh controls. The picker hooks belong to one
  // dialog object, so they are set again for each new one.
  void Open() {
    dlg = std::make_unique<CDirWatcherDlg>(*ctx);
    dlg->pickLocalFolder = [this] {
      ++localPicks;
      return QString::fromStdString(nextLocal);
    };
    dlg->pickRemoteFolder = [this](std::string& folder, SiteRecord& site) {
      ++remotePicks;
      folder = nextRemote;
      site.siteName = "studio";
      site.host = "192.168.0.7";
      site.user = "editor";
      site.password = "pw";
      // An empty nextRemote acts as a cancelled choice, although the site has been filled in by
      // then.
      return !nextRemote.empty();
    };
  }

  void Press(int id) { Find<QPushButton>(dlg.get(), id)->click(); }
  QListWidget* List() { return Find<QListWidget>(dlg.get(), CDirWatcherDlg::kIdJobList); }
  QString StartText() { return Find<QPushButton>(dlg.get(), CDirWatcherDlg::kIdStartStop)->text(); }
  // Replaces the selection instead of adding to it. The rows must exist, since item() gives null
  // for a row out of range.
  void Select(std::initializer_list<int> rows) {
    List()->clearSelection();
    for (int r : rows) List()->item(r)->setSelected(true);
  }
  // Fills the controls through the browse buttons and adds the job.
  void AddJob(const std::string& local, const std::string& remote, const char* name = "") {
    // The local name is taken below the test folder, the remote path as it stands. Both must be
    // set before the presses, because the pickers read them during the click.
    nextLocal = (dir / local).string();
    nextRemote = remote;
    Press(CDirWatcherDlg::kIdLocalBrowse);
    Press(CDirWatcherDlg::kIdRemoteBrowse);
    Find<QLineEdit>(dlg.get(), CDirWatcherDlg::kIdName)->setText(U8(name));
    Press(CDirWatcherDlg::kIdAdd);
  }
  // The fields of one line of "Sync.ini".
  std::vector<std::string> Line(int index) {
    std::istringstream in(hadlex::test::ReadText(dir / "Sync.ini"));
    std::string line;
    // Reads index + 1 lines and keeps the last, so index 0 reads once.
    for (int i = 0; i <= index; ++i) std::getline(in, line);
    std::istringstream words(line);
    std::vector<std::string> out;
    // Fields are split at white space, so a blank inside a name or path would shift every field
    // after it.
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }

  std::unique_ptr<CDirWatcherDlg> dlg;
  std::string nextLocal, nextRemote;
  // They show whether a browse button got as far as its picker.
  int localPicks = 0, remotePicks = 0;
};

TEST_F(DirWatcherDlgTest, AddTakesTheControlsAndSavesTheJob) {
  EXPECT_EQ(dlg->windowTitle(), U8("目录同步"));
  EXPECT_EQ(Find<QComboBox>(dlg.get(), CDirWatcherDlg::kIdInterval)->itemText(5), U8("5分钟"));
  Find<QComboBox>(dlg.get(), CDirWatcherDlg::kIdInterval)->setCurrentIndex(3);
  Find<QCheckBox>(dlg.get(), CDirWatcherDlg::kIdXmlMode)->setChecked(true);
  Find<QCheckBox>(dlg.get(), CDirWatcherDlg::kIdAutoDelete)->setChecked(true);
  Find<QLineEdit>(dlg.get(), CDirWatcherDlg::kIdDeleteDays)->setText("3");
  AddJob("clips", "\\\\192.168.0.7\\share\\in");
  ASSERT_EQ(List()->count(), 1);
  // No name was typed, so the job is named after the last part of each folder.
  EXPECT_EQ(List()->item(0)->text(), "[clips]-->[in]");
  auto f = Line(0);
  // In order: name, local folder, remote folder, started flag, interval, host, user, password,
  // then the three delete and XML options. With both boxes ticked, fields 8 and 10 are both 1 and
  // only the 3 between them stands out.
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[0], "[clips]-->[in]");
  EXPECT_EQ(f[1], (dir / "clips").string());
  EXPECT_EQ(f[2], "\\\\192.168.0.7\\share\\in");
  // A new job is saved as stopped; starting it turns this field to 1.
  EXPECT_EQ(f[3], "0");
  EXPECT_EQ(f[4], "60");
  EXPECT_EQ(f[5], "192.168.0.7");
  EXPECT_EQ(f[6], "editor");
  EXPECT_NE(f[7], "pw") << "the password is sealed";
  EXPECT_EQ((std::vector<std::string>{f[8], f[9], f[10]}), (std::vector<std::string>{"1", "3", "1"}));

  // The engine's refusal of the same pair of folders, shown as it is.
  auto boxes = AnswerBoxes({QMessageBox::Ok});
  AddJob("clips", "\\\\192.168.0.7\\share\\in", "again");
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleInfo, kMsgSyncDuplicate)}));
  EXPECT_EQ(List()->count(), 1);
}

TEST_F(DirWatcherDlgTest, FieldsThatWouldBreakTheFileAreRefused) {
  struct Case {
    const char *name, *local, *remote, *days, *message;
  } cases[] = {
      {"my sync", "clips", "\\\\192.168.0.7\\share\\in", "0", "输入的同步名称中包含空格等非法字符，请检查。"},
      {"", "my clips", "\\\\192.168.0.7\\share\\in", "0", "本地目录不正确，请重新选择本地目录!"},
      {"", "clips", "\\\\192.168.0.7\\share\\new in", "0", "需要同步的站点信息不正确，请重新选择远程目录!"},
      {"", "clips", "", "0", "需要同步的站点信息不正确，请重新选择远程目录!"},
      {"", "clips", "\\\\192.168.0.7\\share\\in", "32", kMsgSyncDeleteDays},
      {"", "clips", "\\\\192.168.0.7\\share\\in", "x", kMsgSyncDeleteDays},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh dialog for each case, so nothing typed for the last one carries over.
    Open();
    // Set before AddJob, which ends by pressing the add button.
    Find<QLineEdit>(dlg.get(), CDirWatcherDlg::kIdDeleteDays)->setText(c.days);
    auto boxes = AnswerBoxes({QMessageBox::Ok});
    AddJob(c.local, c.remote, c.name);
    EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleInfo, c.message)}));
    EXPECT_EQ(ctx->syncs->Size(), 0);
  }
}

// Start and modify are tried with no row and with two rows, delete with no row.
TEST_F(DirWatcherDlgTest, StartModifyAndDeleteNeedExactlyOneSelection) {
  AddJob("clips", "\\\\192.168.0.7\\share\\in");
  AddJob("news", "\\\\192.168.0.7\\share\\in");
  struct Case {
    std::vector<int> rows;
    int button;
    const char* message;
  } cases[] = {
      {{}, CDirWatcherDlg::kIdStartStop, "请先在列表中选择要启动的同步。"},
      {{0, 1}, CDirWatcherDlg::kIdStartStop, "请选择一个需要启动的同步。"},
      {{}, CDirWatcherDlg::kIdModify, "请先在列表中选择要修改的同步。"},
      {{0, 1}, CDirWatcherDlg::kIdModify, "请选择一个需要修改的同步。"},
      {{}, CDirWatcherDlg::kIdDelete, "请先在列表中选择要删除的同步。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    List()->clearSelection();
    for (int r : c.rows) List()->item(r)->setSelected(true);
    auto boxes = AnswerBoxes({QMessageBox::Ok});
    Press(c.button);
    EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleInfo, c.message)}));
  }
  // The refused presses neither started nor removed a job.
  EXPECT_EQ(ctx->syncs->CountEnabled(), 0);
  EXPECT_EQ(ctx->syncs->Size(), 2);
}

TEST_F(DirWatcherDlgTest, StartAndCloseToggleTheJobTheButtonAndTheFile) {
  AddJob("clips", "\\\\192.168.0.7\\share\\in");
  AddJob("news", "\\\\192.168.0.7\\share\\in");
  Select({0});
  EXPECT_EQ(StartText(), U8(kStart));
  Press(CDirWatcherDlg::kIdStartStop);
  EXPECT_EQ(StartText(), U8(kClose));
  EXPECT_TRUE(ctx->syncs->At(0)->enabled);
  EXPECT_EQ(Line(0)[3], "1") << "a started job starts again with the program";

  // The first job is still running here, so the caption must change with the selection alone.
  Select({1});
  EXPECT_EQ(StartText(), U8(kStart)) << "the text follows the selected job";
  Select({0});
  EXPECT_EQ(StartText(), U8(kClose));
  Press(CDirWatcherDlg::kIdStartStop);
  EXPECT_EQ(StartText(), U8(kStart));
  EXPECT_FALSE(ctx->syncs->At(0)->enabled);
  EXPECT_EQ(Line(0)[3], "0");

  // A close that comes before the new sync thread has run still holds.
  for (int i = 0; i < 20; ++i) {
    // The first press starts the job and the second closes it, with no wait between them.
    Press(CDirWatcherDlg::kIdStartStop);
    Press(CDirWatcherDlg::kIdStartStop);
    // Once the thread has ended it can no longer set the flag, so a late write would show in the
    // check below.
    ctx->syncs->At(0)->Join();
    ASSERT_FALSE(ctx->syncs->At(0)->enabled) << "round " << i;
  }
  EXPECT_EQ(StartText(), U8(kStart));
}

TEST_F(DirWatcherDlgTest, ARunningJobIsClosedBeforeItIsModifiedOrDeleted) {
  AddJob("clips", "\\\\192.168.0.7\\share\\in");
  Select({0});
  Press(CDirWatcherDlg::kIdStartStop);
  auto boxes = AnswerBoxes({QMessageBox::Ok});
  Press(CDirWatcherDlg::kIdModify);
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleInfo, kMsgSyncCloseToModify)}));
  // Modify refuses a running job at once, but delete asks for confirmation first and refuses after
  // the Yes, hence two answers. The new answerer also starts with an empty record.
  boxes = AnswerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  Press(CDirWatcherDlg::kIdDelete);
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleConfirm, "您确认要执行删除操作吗？"),
                                               Seen(kTitleInfo, kMsgSyncCloseToDelete)}));
  EXPECT_EQ(ctx->syncs->Size(), 1);

  Press(CDirWatcherDlg::kIdStartStop);  // close
  // Waits for the closed job's thread to end before the job is changed.
  ctx->syncs->At(0)->Join();
  // Entry 1 stands for an interval of 10. Answering No keeps the job's 5; answering Yes stores 10
  // in the job and in the file.
  Find<QComboBox>(dlg.get(), CDirWatcherDlg::kIdInterval)->setCurrentIndex(1);
  boxes = AnswerBoxes({QMessageBox::No});
  Press(CDirWatcherDlg::kIdModify);
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleConfirm, "您确认要修改该同步的信息吗？")}));
  EXPECT_EQ(ctx->syncs->At(0)->interval, 5);
  boxes = AnswerBoxes({QMessageBox::Yes});
  Press(CDirWatcherDlg::kIdModify);
  EXPECT_EQ(ctx->syncs->At(0)->interval, 10);
  EXPECT_EQ(Line(0)[4], "10");

  boxes = AnswerBoxes({QMessageBox::No});
  Press(CDirWatcherDlg::kIdDelete);
  EXPECT_EQ(ctx->syncs->Size(), 1);
  boxes = AnswerBoxes({QMessageBox::Yes});
  Press(CDirWatcherDlg::kIdDelete);
  EXPECT_EQ(ctx->syncs->Size(), 0);
  EXPECT_EQ(List()->count(), 0);
  // Removing the last job leaves an empty file, with no header or blank line.
  EXPECT_EQ(hadlex::test::ReadText(dir / "Sync.ini"), "");
}

TEST_F(DirWatcherDlgTest, ANewFolderForARunningJobAsksToCloseItFirst) {
  AddJob("clips", "\\\\192.168.0.7\\share\\in");
  Select({0});
  Press(CDirWatcherDlg::kIdStartStop);
  // AddJob has already used each picker once, so the counts start again from zero.
  localPicks = remotePicks = 0;
  auto boxes = AnswerBoxes({QMessageBox::No});
  Press(CDirWatcherDlg::kIdLocalBrowse);
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleInfo,
      "如果需要修改本地目录，请先关闭该同步,选择‘是’来关闭该同步。")}));
  // After No the picker is not opened and the job keeps running.
  EXPECT_EQ(localPicks, 0);
  EXPECT_TRUE(ctx->syncs->At(0)->enabled);

  nextRemote = "\\\\192.168.0.7\\share\\out";
  boxes = AnswerBoxes({QMessageBox::Yes});
  Press(CDirWatcherDlg::kIdRemoteBrowse);
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleInfo,
      "如果需要修改远程目录，请先关闭该同步,选择‘是’来关闭该同步。")}));
  EXPECT_FALSE(ctx->syncs->At(0)->enabled);
  EXPECT_EQ(StartText(), U8(kStart));
  // After Yes the same press closes the job and goes on to the picker; no second click is needed.
  EXPECT_EQ(remotePicks, 1);
  EXPECT_EQ(Find<QLineEdit>(dlg.get(), CDirWatcherDlg::kIdRemote)->text().toStdString(), nextRemote);
}

TEST_F(DirWatcherDlgTest, AJobWithoutItsSiteDoesNotStart) {
  // The dialog is dropped before the jobs it lists are reloaded; Open then builds its list from
  // the loaded ones.
  dlg.reset();
  // The three NULL words hold the places of host, user and password, so the line still has eleven
  // fields.
  hadlex::test::WriteText(dir / "Sync.ini", "old " + (dir / "clips").string() + " \\\\192.168.0.7\\share\\in 0 5 NULL NULL NULL 0 0 0\n");
  ctx->syncs->Load();
  Open();
  ASSERT_EQ(List()->count(), 1);
  Select({0});
  auto boxes = AnswerBoxes({QMessageBox::Ok});
  Press(CDirWatcherDlg::kIdStartStop);
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleInfo, "需要同步的站点信息不正确，请重新选择远程目录!")}));
  EXPECT_FALSE(ctx->syncs->At(0)->enabled);
}

}  // namespace
}  // namespace hadlex::ui::testing
