// The local file pane over a real temporary folder: its commands, boxes, log
// lines, keys and context menu. Remote panes over a real share are tested in
// the ui_smb suite.
#include <QAbstractButton>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>

#include "dialog_boxes.h"
#include "file_list_ctrl.h"
#include "file_wnd.h"
#include "floder_dlg.h"
#include "task.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

using hadlex::test::ReadText;
using hadlex::test::WriteText;

// Boxes shown while `act` runs (and until `until` holds), each answered with
// `press` (or its only button), as "title|text".
QStringList BoxesDuring(const std::function<void()>& act,
                        QMessageBox::StandardButton press = QMessageBox::Ok,
                        const std::function<bool()>& until = [] { return true; }) {
  // The answerer has to exist before `act` runs: a modal box keeps `act` from returning until
  // something presses one of its buttons.
  BoxAnswerer boxes(press);
  act();
  // A command that goes on after `act` has returned can still put up a box. A caller that expects
  // one passes Idle() as `until`, so that `boxes` is still there to answer it.
  PumpUntil(until);
  return boxes.seen;
}

// sendEvent delivers the press straight to `w` and returns when it has been handled, so `w` needs
// no keyboard focus and the caller can check the result on the next line. No key release follows.
void SendKey(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, mods);
  QApplication::sendEvent(w, &press);
}

// Answers the next folder-name dialog with `name`; `seen` gets its caption,
// label and initial name.
void AnswerNameDialog(const QString& name, QStringList* seen) {
  // Call this before the command that opens the dialog, because that command blocks while the
  // dialog is up. The lambda runs only then, so `name` is copied into it, while `seen` must still
  // be alive at that point. Results are appended, so clear `seen` before checking a second dialog.
  WhenModal([name, seen](QWidget* w) {
    auto* dlg = qobject_cast<CFloderDlg*>(w);
    ASSERT_NE(dlg, nullptr);
    auto* edit = dlg->findChild<QLineEdit*>("id1095");
    *seen << dlg->windowTitle() << dlg->findChild<QLabel*>("id1096")->text() << edit->text();
    // The initial name has been read by now; setting the text any earlier would make the dialog
    // seem to have opened with `name`.
    edit->setText(name);
    dlg->findChild<QPushButton*>("id1")->click();
  });
}

// Each test gets a folder `files` holding `a.txt` (5 bytes) and `sub/inner.txt`, shown in a local
// pane. Keeping it one level below the temporary folder leaves a place outside it, where a test
// can check that nothing has escaped.
class FileWndTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The settings outlive a single test, so both values are set here instead of being taken from
    // whatever an earlier test left behind.
    ctx->settings.doubleClickAdds = 0;
    ctx->settings.autoStart = 1;
    folder = dir.Path() / "files";
    std::filesystem::create_directories(folder / "sub");
    WriteText(folder / "a.txt", "first");
    WriteText(folder / "sub" / "inner.txt", "inside");
    pane = std::make_unique<CFileWnd>(*ctx, true);
    // Tests look up rows right after this without running the event loop, so they rely on a local
    // listing being complete when the call returns.
    pane->ShowFolder(folder.string());
  }
  void TearDown() override {
    // The pane works on *ctx, so it has to go before the base fixture cleans up.
    pane.reset();
    UiTest::TearDown();
  }

  // Finds a row by the text shown in its name column. The result is an invalid index when there is
  // no such row, so tests use isValid() on it to tell whether an entry is listed.
  QModelIndex Row(const std::string& name) const {
    CFileListCtrl* list = pane->List();
    for (int i = 0; i < list->model()->rowCount(); ++i)
      if (list->model()->index(i, kColName).data().toString().toStdString() == name) return list->RowIndex(i);
    return {};
  }
  // Replaces the selection with the named rows and makes the last of them the current one. An
  // empty list only clears the selection and leaves the current row as it was. A missing name
  // fails the test, but ASSERT leaves just this helper, so the caller runs on.
  void Select(std::initializer_list<const char*> names) {
    pane->List()->clearSelection();
    for (const char* n : names) {
      const QModelIndex r = Row(n);
      ASSERT_TRUE(r.isValid()) << n;
      pane->List()->selectionModel()->select(r, QItemSelectionModel::Select | QItemSelectionModel::Rows);
      // Commands may go by the current row as well as by the selection, as Enter does. NoUpdate
      // moves the current row without dropping the rows selected so far.
      pane->List()->selectionModel()->setCurrentIndex(r, QItemSelectionModel::NoUpdate);
    }
  }
  std::string LogText() {
    // Entries wait in memory until they are flushed; without this the file could lack the line a
    // test has just caused.
    ctx->log->Flush();
    return ReadText(ctx->log->FilePath());
  }
  bool Idle() const { return !pane->Busy(); }

  std::filesystem::path folder;
  std::unique_ptr<CFileWnd> pane;
};

TEST_F(FileWndTest, PaneControlsCarryTheirIds) {
  EXPECT_EQ(pane->findChild<QLineEdit*>("id1073")->text().toStdString(), folder.string());
  EXPECT_EQ(pane->findChild<QPushButton*>("id1008")->text(), QString::fromUtf8("浏览"));
  EXPECT_EQ(pane->findChild<QPushButton*>("id1025")->text(), QString::fromUtf8("转到"));
  EXPECT_NE(pane->findChild<CFileListCtrl*>("id1019"), nullptr);
  EXPECT_TRUE(pane->IsLocal());
  EXPECT_EQ(pane->Endpoint().host, "localhost");
  EXPECT_EQ(pane->Endpoint().folder, folder.string());

  // "转到" shows the typed folder; a folder that does not exist changes nothing.
  auto* path = pane->findChild<QLineEdit*>("id1073");
  path->setText(QString::fromStdString((folder / "sub").string()));
  pane->findChild<QPushButton*>("id1025")->click();
  EXPECT_EQ(pane->Folder(), (folder / "sub").string());
  EXPECT_TRUE(Row("inner.txt").isValid());
  // A missing folder, a relative name and an empty text are all turned down. `sub` does exist
  // inside `folder`, but a bare name is not looked up there.
  for (const std::string& bad : {(folder / "missing").string(), std::string("sub"), std::string()}) {
    path->setText(QString::fromStdString(bad));
    pane->findChild<QPushButton*>("id1025")->click();
    EXPECT_EQ(pane->Folder(), (folder / "sub").string()) << bad;
  }
  // The last text typed was the empty one, so this shows that a refusal also puts the current
  // folder back in the box.
  EXPECT_EQ(path->text().toStdString(), (folder / "sub").string());
}

TEST_F(FileWndTest, PropertiesAndContainingFolder) {
  Select({"a.txt"});
  QStringList labels;
  // The answer is set up first because ShowProperties() does not return until the dialog is
  // closed. The title goes in ahead of the labels, which is why it is found at position 0 below.
  WhenModal([&](QWidget* w) {
    labels << w->windowTitle();
    for (auto* l : w->findChildren<QLabel*>()) labels << l->text();
    w->findChild<QPushButton*>()->click();
  });
  pane->ShowProperties();
  // value(0) gives an empty string if no dialog came up, so the check fails cleanly where
  // labels[0] would read out of range.
  EXPECT_EQ(labels.value(0), QString::fromUtf8("属性"));
  EXPECT_TRUE(labels.contains("a.txt"));
  // `a.txt` holds "first", which is 5 bytes: the rounded size comes first and the exact count
  // follows in brackets.
  EXPECT_TRUE(labels.contains("5 B (5 字节)")) << labels.join(",").toStdString();
  EXPECT_TRUE(labels.contains(QString::fromStdString(folder.string())));

  struct Case {
    const char* path;
    std::vector<std::string> command;
  };
  const Case cases[] = {
      {"/data/clips/a.mxf", {"xdg-open", "/data/clips"}},
      {"\\\\10.1.1.5\\news\\day 1\\a.mxf", {"xdg-open", "smb://10.1.1.5/news/day%201"}},
      {"\\\\10.1.1.5\\news", {"xdg-open", "smb://10.1.1.5"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CFileWnd::ContainingFolderCommand(c.path), c.command) << c.path;
}

TEST_F(FileWndTest, AddingTasksNeedsAConnectedRemotePane) {
  const QString connectFirst = Seen("提示", "请先连接至远程主机，再执行本操作。");
  Select({"a.txt"});
  // No remote pane at all.
  EXPECT_EQ(BoxesDuring([&] { pane->AddTasks(); }), QStringList{connectFirst});
  // A remote pane that is not connected; Ctrl+Enter and urgent/planned the same.
  CFileWnd remote(*ctx, false);
  // Each pane reaches the other through a callable, so both directions are set: an add can be
  // started from either side and needs the remote one connected.
  pane->SetPeerSource([&] { return &remote; });
  remote.SetPeerSource([&] { return pane.get(); });
  EXPECT_EQ(BoxesDuring([&] { SendKey(pane->List(), Qt::Key_Return, Qt::ControlModifier); }),
            QStringList{connectFirst});
  EXPECT_EQ(BoxesDuring([&] { pane->AddUrgentTasks(); }), QStringList{connectFirst});
  EXPECT_EQ(BoxesDuring([&] { pane->AddPlannedTasks(); }), QStringList{connectFirst});
  EXPECT_EQ(BoxesDuring([&] { remote.AddTasks(); }), QStringList{connectFirst});
  EXPECT_FALSE(remote.IsConnected());
  // Every refusal above came before a task was queued, not after one had been added.
  EXPECT_EQ(ctx->queue->Size(), 0);
  // Nor can a folder be made there.
  EXPECT_EQ(BoxesDuring([&] { remote.NewFolder(); }), QStringList{Seen("提示", "请先连接站点!")});
}

// With no peer set on the pane, the connection box serves as the sign that a double click went the
// way of AddTasks(); no box means that it did not.
TEST_F(FileWndTest, DoubleClickOpensFoldersAndAddsFilesOnlyWithDouadd) {
  // Off: a file does nothing (no task, not even the connection box).
  EXPECT_TRUE(BoxesDuring([&] { pane->ActivateRow(Row("a.txt")); }).isEmpty());
  EXPECT_EQ(pane->Folder(), folder.string());
  // On: the file goes the way of adding a task.
  ctx->settings.doubleClickAdds = 1;
  EXPECT_EQ(BoxesDuring([&] { pane->ActivateRow(Row("a.txt")); }),
            QStringList{Seen("提示", "请先连接至远程主机，再执行本操作。")});
  // A folder opens either way; the parent row goes back up.
  pane->ActivateRow(Row("sub"));
  EXPECT_EQ(pane->Folder(), (folder / "sub").string());
  // The way up is an ordinary row of the list, found by its text like the others.
  pane->ActivateRow(Row("[返回上层目录]"));
  EXPECT_EQ(pane->Folder(), folder.string());

  // Enter opens the current folder; on a file it does nothing; F5 lists anew.
  Select({"sub"});
  SendKey(pane->List(), Qt::Key_Return);
  EXPECT_EQ(pane->Folder(), (folder / "sub").string());
  Select({"inner.txt"});
  SendKey(pane->List(), Qt::Key_Return);
  EXPECT_EQ(pane->Folder(), (folder / "sub").string());
  WriteText(folder / "sub" / "new.txt", "n");
  // The row has to be absent first, or finding it after F5 would prove nothing.
  EXPECT_FALSE(Row("new.txt").isValid());
  SendKey(pane->List(), Qt::Key_F5);
  EXPECT_TRUE(Row("new.txt").isValid());
}

// Backspace and Alt+Up go up one folder, as the parent row does; at the top
// they do nothing, and other keys with them are left to the list.
TEST_F(FileWndTest, BackspaceAndAltUpGoToTheParentFolder) {
  pane->ShowFolder((folder / "sub").string());
  SendKey(pane->List(), Qt::Key_Backspace);
  EXPECT_EQ(pane->Folder(), folder.string());
  SendKey(pane->List(), Qt::Key_Up, Qt::AltModifier);
  EXPECT_EQ(pane->Folder(), dir.Path().string());
  SendKey(pane->List(), Qt::Key_Up);  // a plain arrow moves the cursor only
  SendKey(pane->List(), Qt::Key_Backspace, Qt::ControlModifier);
  EXPECT_EQ(pane->Folder(), dir.Path().string());
  pane->ShowFolder("/");
  SendKey(pane->List(), Qt::Key_Backspace);
  EXPECT_EQ(pane->Folder(), "/");
  // The path box keeps its own Backspace.
  auto* path = pane->findChild<QLineEdit*>("id1073");
  path->setText("/tm");
  path->setCursorPosition(3);
  SendKey(path, Qt::Key_Backspace);
  EXPECT_EQ(path->text(), "/t");
  EXPECT_EQ(pane->Folder(), "/");
}

// The filter box keeps the rows whose name or type holds every word typed;
// the parent row stays, and a row filtered out leaves the selection.
TEST_F(FileWndTest, FilterBoxKeepsTheMatchingRows) {
  WriteText(folder / "Clip_A.mxf", "a");
  WriteText(folder / "clip_b.mov", "b");
  pane->Refresh();
  Select({"a.txt", "Clip_A.mxf"});
  auto shown = [&] {
    QStringList out;
    CFileListCtrl* list = pane->List();
    for (int r = 0; r < list->model()->rowCount(); ++r)
      if (!list->isRowHidden(r, {})) out << list->model()->index(r, kColName).data().toString();
    return out;
  };
  auto* box = pane->findChild<QLineEdit*>("filterBox");
  ASSERT_NE(box, nullptr);
  box->setText("CLIP");
  EXPECT_EQ(shown(), QStringList({"[返回上层目录]", "Clip_A.mxf", "clip_b.mov"}));
  ASSERT_EQ(pane->List()->SelectedItems().size(), 1u) << "a.txt is out of view, so out of the selection";
  EXPECT_EQ(pane->List()->SelectedItems()[0].name, "Clip_A.mxf");
  box->setText("clip mov");
  EXPECT_EQ(shown(), QStringList({"[返回上层目录]", "clip_b.mov"}));
  // A row that comes while the filter is on is held against it.
  WriteText(folder / "other_clip.mov", "c");
  WriteText(folder / "other.txt", "d");
  pane->Refresh();
  EXPECT_EQ(shown(), QStringList({"[返回上层目录]", "clip_b.mov", "other_clip.mov"}));
  box->clear();
  EXPECT_EQ(shown().size(), pane->List()->model()->rowCount());
}

TEST_F(FileWndTest, ContextMenuItemsByRowAndSelection) {
  struct Case {
    const char* under;                    // nullptr: no row under the cursor
    std::initializer_list<const char*> selected;
    std::vector<int> hidden, greyed;
  };
  // Every id is looked up in every case. A case lists only its exceptions: an id not named as
  // hidden must be in the menu, and one not named as greyed must be enabled.
  const std::vector<int> all = {2008, 2035, 2003, 2037, 2024, 2007, 2004, 2033, 2036, 2005, 2006};
  WriteText(folder / "b.txt", "second");
  // The file was written behind the pane's back, so it has no row to select until the folder is
  // listed again.
  pane->Refresh();
  // For `sub` all eleven items are there, with 2003, 2037 and 2024 disabled. For `a.txt` alone
  // 2008 and 2035 are left out and the other nine are enabled; once `b.txt` is selected too, 2005
  // and 2006 are disabled as well.
  const Case cases[] = {
      {"[返回上层目录]", {}, {2035}, {2003, 2037, 2024, 2004, 2005, 2006}},
      {"sub", {"sub"}, {}, {2003, 2037, 2024}},
      {"a.txt", {"a.txt"}, {2008, 2035}, {}},
      {"a.txt", {"a.txt", "b.txt"}, {2008, 2035}, {2005, 2006}},
      {nullptr, {}, {2008, 2035}, {2004, 2005, 2006}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.under ? c.under : "(none)");
    Select(c.selected);
    // The row under the cursor is passed apart from the selection, and an invalid index stands for
    // a click on the empty area below the rows.
    auto menu = pane->BuildContextMenu(c.under ? Row(c.under) : QModelIndex());
    for (int id : all) {
      auto* a = menu->findChild<QAction*>(QString("id%1").arg(id));
      const bool hidden = std::count(c.hidden.begin(), c.hidden.end(), id) > 0;
      const bool greyed = std::count(c.greyed.begin(), c.greyed.end(), id) > 0;
      // Comparing both ways catches an item that is missing as well as one that should not have
      // been added.
      EXPECT_EQ(a == nullptr, hidden) << id;
      if (a) {
        EXPECT_EQ(a->isEnabled(), !greyed) << id;
      }
    }
  }
  // The texts, in order.
  Select({"sub"});
  auto menu = pane->BuildContextMenu(Row("sub"));
  QStringList texts;
  for (QAction* a : menu->actions()) texts << a->text();
  // QMenu shows the part after a tab in its shortcut column.
  const char* want[] = {"打开\t&Enter", "传输该文件夹", "添加任务\t&Ctrl+Enter",
                        "添加紧急任务(任务将以最高优先级发送)", "添加计划任务", "刷新\t&F5",
                        "删除\t&Delete", "新建文件夹", "打开所在文件夹", "重命名\t&F2", "属性"};
  // The loop below indexes texts[0] to texts[10], so a shorter menu has to stop the test here.
  ASSERT_EQ(texts.size(), 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(texts[i], QString::fromUtf8(want[i]));
}

TEST_F(FileWndTest, DeleteAsksRemovesLogsAndRefreshes) {
  // "否" keeps the file.
  Select({"a.txt"});
  // Answering no starts no work, so there is nothing to wait for.
  EXPECT_EQ(BoxesDuring([&] { pane->DeleteSelected(); }, QMessageBox::No),
            QStringList{Seen("警告", "您确认要删除本地文件\"a.txt\"吗？")});
  EXPECT_TRUE(std::filesystem::exists(folder / "a.txt"));

  // The Delete key, "是": gone from the folder and the list, and logged.
  EXPECT_EQ(BoxesDuring([&] { SendKey(pane->List(), Qt::Key_Delete); }, QMessageBox::Yes,
                        [&] { return Idle(); }).size(),
            1);
  EXPECT_FALSE(Row("a.txt").isValid());
  EXPECT_FALSE(std::filesystem::exists(folder / "a.txt"));
  // The log line names the folder and the entry separately, each in its own brackets.
  EXPECT_NE(LogText().find("[删除操作] 用户将 [" + folder.string() + "] 处的 [a.txt] 删除"), std::string::npos);

  // Several items, a folder with its contents among them.
  WriteText(folder / "b.txt", "b");
  pane->Refresh();
  Select({"sub", "b.txt"});
  // For one item the question gives its name; for two or more it gives their number, here 2.
  EXPECT_EQ(BoxesDuring([&] { pane->DeleteSelected(); }, QMessageBox::Yes, [&] { return Idle(); }),
            QStringList{Seen("警告", "您确认要删除这2个文件吗？")});
  EXPECT_FALSE(std::filesystem::exists(folder / "sub"));
  EXPECT_FALSE(std::filesystem::exists(folder / "b.txt"));

  // An item that cannot be removed (gone meanwhile) gets its box and no log line.
  WriteText(folder / "c.txt", "c");
  pane->Refresh();
  Select({"c.txt"});
  // Removed only after the refresh, so the row is still there to be selected while the file behind
  // it is gone.
  std::filesystem::remove(folder / "c.txt");
  // The question is answered with yes. The second box comes from the failed removal and has no yes
  // button, so its only button is pressed.
  EXPECT_EQ(BoxesDuring([&] { pane->DeleteSelected(); }, QMessageBox::Yes, [&] { return Idle(); }),
            (QStringList{Seen("警告", "您确认要删除本地文件\"c.txt\"吗？"), Seen("提示", "该文件不能被删除。")}));
  // The stale row goes although the deletion failed, since there is no longer a file for it to
  // show.
  EXPECT_FALSE(Row("c.txt").isValid());
  EXPECT_EQ(LogText().find("处的 [c.txt] 删除"), std::string::npos);
}

TEST_F(FileWndTest, NewFolderAndRenameThroughTheNameDialog) {
  QStringList seen;
  AnswerNameDialog(QString::fromUtf8("新目录"), &seen);
  pane->NewFolder();
  // The folder is made after NewFolder() has returned, so its results can be checked only once the
  // pane is idle.
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  EXPECT_EQ(seen, (QStringList{QString::fromUtf8("在本地窗口创建目录"), QString::fromUtf8("目录名称："), ""}));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "新目录"));
  EXPECT_TRUE(Row("新目录").isValid());
  EXPECT_NE(LogText().find("[添加操作] 用户在 [" + folder.string() + "] 处新建 [新目录]"), std::string::npos);

  // F2 renames the selected item; the dialog shows its name.
  seen.clear();
  Select({"a.txt"});
  AnswerNameDialog("b.txt", &seen);
  SendKey(pane->List(), Qt::Key_F2);
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  EXPECT_EQ(seen, (QStringList{QString::fromUtf8("重命名\"a.txt\""), QString::fromUtf8("新文件名:"), "a.txt"}));
  // The old content under the new name shows that the file was moved and not created afresh.
  EXPECT_EQ(ReadText(folder / "b.txt"), "first");
  EXPECT_FALSE(std::filesystem::exists(folder / "a.txt"));
  EXPECT_TRUE(Row("b.txt").isValid());
  EXPECT_NE(LogText().find("[操作] 将 [" + folder.string() + "] 处的 [a.txt] 重命名为 [b.txt]"), std::string::npos);

  // A rename never replaces another file, nor leaves the folder.
  WriteText(folder / "c.txt", "other");
  pane->Refresh();
  Select({"b.txt"});
  AnswerNameDialog("c.txt", &seen);
  // The clash with `c.txt` comes up only when the rename is tried, so the wait until idle is what
  // catches its box.
  QStringList boxes = BoxesDuring([&] { pane->RenameSelected(); }, QMessageBox::Ok, [&] { return Idle(); });
  ASSERT_EQ(boxes.size(), 1);
  // Only the start is compared; the wording after it is left open and printed if the check fails.
  EXPECT_TRUE(boxes[0].startsWith(QString::fromUtf8("提示|重命名失败"))) << boxes[0].toStdString();
  EXPECT_EQ(ReadText(folder / "b.txt"), "first");
  EXPECT_EQ(ReadText(folder / "c.txt"), "other");

  Select({"b.txt"});
  AnswerNameDialog("../escaped.txt", &seen);
  // Unlike the clash above, a name with a slash in it is refused before the rename is tried, so no
  // wait is needed.
  EXPECT_EQ(BoxesDuring([&] { pane->RenameSelected(); }), QStringList{Seen("提示", "名称中不能包含\\或/等字符。")});
  EXPECT_TRUE(std::filesystem::exists(folder / "b.txt"));
  // `../escaped.txt` would have landed here, beside `files`.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "escaped.txt"));
}

// A change to one entry touches its one row; the other rows keep their
// places, which a new listing (a reset) would not.
TEST_F(FileWndTest, RenameDeleteAndNewFolderTouchOnlyTheirOwnRow) {
  WriteText(folder / "c.txt", "third");
  pane->Refresh();
  QAbstractItemModel* model = pane->List()->model();
  ASSERT_EQ(model->rowCount(), 4);  // parent row, sub, a.txt, c.txt
  // Each model signal is noted as text. Comparing the whole list with a single entry therefore
  // proves two things: the expected change came, and no reset, layout change or other row change
  // came with it.
  QStringList changes;
  QObject::connect(model, &QAbstractItemModel::modelReset, [&] { changes << "reset"; });
  QObject::connect(model, &QAbstractItemModel::layoutChanged, [&] { changes << "layout"; });
  QObject::connect(model, &QAbstractItemModel::rowsInserted,
                   [&](const QModelIndex&, int first, int last) { changes << QString("insert %1-%2").arg(first).arg(last); });
  QObject::connect(model, &QAbstractItemModel::rowsRemoved,
                   [&](const QModelIndex&, int first, int last) { changes << QString("remove %1-%2").arg(first).arg(last); });
  QObject::connect(model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
    changes << QString("change %1-%2").arg(from.row()).arg(to.row());
  });
  // Persistent indexes follow their row when others are inserted or removed, and turn invalid when
  // their own row goes or the model is reset.
  const QPersistentModelIndex sub(Row("sub")), c(Row("c.txt"));
  QStringList seen;

  Select({"a.txt"});
  AnswerNameDialog("b.txt", &seen);
  pane->RenameSelected();
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  // `b.txt` still sorts after `sub` and before `c.txt`, so the renamed row stays at 2 and needs no
  // move.
  EXPECT_EQ(changes, QStringList{"change 2-2"});
  ASSERT_EQ(Row("b.txt").row(), 2);
  EXPECT_FALSE(Row("a.txt").isValid());
  // The row names the new path, so the next command on it finds the file.
  EXPECT_EQ(pane->List()->ItemAt(Row("b.txt"))->fullPath, (folder / "b.txt").string());
  EXPECT_EQ(model->index(2, kColSize).data().toString(), "5 B");
  EXPECT_EQ(c.row(), 3);
  EXPECT_EQ(sub.row(), 1);

  changes.clear();
  Select({"c.txt"});
  EXPECT_EQ(BoxesDuring([&] { pane->DeleteSelected(); }, QMessageBox::Yes, [&] { return Idle(); }).size(), 1);
  // The rows were the parent row, `sub`, `b.txt` and `c.txt`, so `c.txt` was row 3 and nothing
  // below it had to shift.
  EXPECT_EQ(changes, QStringList{"remove 3-3"});
  EXPECT_FALSE(c.isValid());
  EXPECT_EQ(sub.row(), 1);
  EXPECT_FALSE(std::filesystem::exists(folder / "c.txt"));

  // A new folder goes where a listing would put it: among the folders, by name.
  changes.clear();
  AnswerNameDialog("aa", &seen);
  pane->NewFolder();
  ASSERT_TRUE(PumpUntil([&] { return Idle(); }));
  // Row 0 is the parent row and `aa` sorts before `sub`, so it goes in at 1 and pushes `sub` to 2.
  // One row removed and one added bring the count back to 4.
  EXPECT_EQ(changes, QStringList{"insert 1-1"});
  EXPECT_EQ(model->index(1, kColName).data().toString(), "aa");
  EXPECT_EQ(model->index(1, kColType).data().toString(), QString::fromUtf8("文件夹"));
  EXPECT_EQ(pane->List()->ItemAt(model->index(1, kColName))->fullPath, (folder / "aa").string());
  EXPECT_EQ(sub.row(), 2);
  EXPECT_EQ(model->rowCount(), 4);
}

TEST_F(FileWndTest, DropsOntoTheLocalPaneOrAnUnconnectedRemotePaneAreRefused) {
  // Plays a drag from outside: first the enter event, then the drop. Both go to the viewport
  // because that is where an item view receives its drag and drop events.
  auto drop = [](CFileWnd& target, const std::filesystem::path& file) {
    QMimeData data;
    // The events keep only a pointer to `data`, so it has to live until both have been delivered.
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target.List()->viewport(), &enter);
    QDropEvent e(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target.List()->viewport(), &e);
  };
  EXPECT_EQ(BoxesDuring([&] { drop(*pane, folder / "a.txt"); }), QStringList{Seen("提示", "请勿向本地窗口拖入文件。")});
  CFileWnd remote(*ctx, false);
  EXPECT_EQ(BoxesDuring([&] { drop(remote, folder / "a.txt"); }),
            QStringList{Seen("提示", "请先连接至远程主机，再执行本操作。")});
  EXPECT_EQ(ctx->queue->Size(), 0);
}

TEST_F(FileWndTest, FinishedDownloadsRefreshTheLocalPaneUploadsDoNot) {
  auto task = [&](int direction) {
    // The item and both endpoints are left empty, as only the direction matters here.
    return MakeTask(ctx->env, FileItem{}, SiteEndpoint{}, SiteEndpoint{}, direction, true);
  };
  WriteText(folder / "up.txt", "u");
  ctx->sink.TaskNotice(kNoticeRefreshAfterDone, task(kDirectionUpload));
  // An event that must not come cannot be waited for, so a refresh started by mistake gets a fixed
  // time to show itself.
  Pump(std::chrono::milliseconds(100));
  EXPECT_FALSE(Row("up.txt").isValid());
  // The same file serves both halves: `up.txt` has been on disk since before the upload notice, so
  // its row can only come from the listing that this notice sets off.
  ctx->sink.TaskNotice(kNoticeRefreshAfterStop, task(kDirectionDownload));
  EXPECT_TRUE(PumpUntil([&] { return Row("up.txt").isValid(); }));
}

}  // namespace
}  // namespace hadlex::ui::testing
