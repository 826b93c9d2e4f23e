// The rows and columns of a file pane's list over a real local folder.
#include <algorithm>
#include <QHeaderView>
#include <QMenu>
#include <sys/stat.h>

#include "client_settings.h"
#include "file_list_ctrl.h"
#include "file_wnd.h"
#include "task.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

// Gives each test a folder with one subfolder and one file, and a fixed choice of date columns, so
// row numbers and column visibility can be stated as constants.
class FileListCtrlTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Set before a test builds its pane, because the tests expect a new list to take its visible
    // date columns from these values: created and modified shown, accessed hidden.
    ctx->settings.showCreated = 1;
    ctx->settings.showModified = 1;
    ctx->settings.showAccessed = 0;
    folder = dir.Path() / "files";
    std::filesystem::create_directories(folder / "sub");
    // 2048 bytes is 2 × 1024, which the size column must show as "2.00 KB".
    hadlex::test::WriteText(folder / "clip.txt", std::string(2048, 'x'));
  }
  std::filesystem::path folder;
};

TEST_F(FileListCtrlTest, LocalFolderRowsColumnsAndTexts) {
  CFileWnd pane(*ctx, true);
  pane.ShowFolder(folder.string());
  CFileListCtrl* list = pane.List();
  EXPECT_EQ(list->objectName(), "id1019");

  const char* titles[] = {"名称", "大小", "类型", "修改日期", "创建日期", "最后访问日期"};
  // Indexed by column number, like the titles. Only the columns before kColModified are held to it
  // in the loop; the date columns depend on the font and are checked further down.
  const int widths[] = {250, 80, 150, 150, 150, 150};
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(list->model()->headerData(c, Qt::Horizontal).toString(), QString::fromUtf8(titles[c]));
    if (!list->isColumnHidden(c) && c < kColModified) {
      EXPECT_GE(list->columnWidth(c), widths[c]) << c;
    }
  }
  EXPECT_EQ(list->columnWidth(kColName), 250);
  // Sizes and the usual type names are not cut either; a longer type is whole in its tooltip.
  const QFontMetrics fm = list->fontMetrics();
  EXPECT_GT(list->columnWidth(kColSize), fm.horizontalAdvance("1023.99 MB"));
  EXPECT_GT(list->columnWidth(kColType), fm.horizontalAdvance(QString::fromUtf8("DOS/Windows 可执行文件")));
  // A date column holds a whole date, whatever the font.
  const int date = list->fontMetrics().horizontalAdvance(QStringLiteral("2026-12-20 16:28:32"));
  for (int c : {kColModified, kColCreated, kColAccessed}) {
    if (!list->isColumnHidden(c)) {
      // The larger bound counts: a date 170 pixels wide needs a column of at least 182, while one
      // 100 wide gives 112 and the minimum of 150 applies.
      EXPECT_GE(list->columnWidth(c), std::max(150, date + 12)) << c;
    }
  }

  // The parent row, then the folder, then the file. A different count stops the test here, since
  // the checks below address rows by number.
  ASSERT_EQ(list->model()->rowCount(), 3);
  EXPECT_EQ(list->model()->index(0, kColName).data().toString(), QString::fromUtf8("[返回上层目录]"));
  auto text = [&](int row, int column) { return list->model()->index(row, column).data().toString(); };
  EXPECT_EQ(text(1, kColName), "sub");
  EXPECT_EQ(text(1, kColType), QString::fromUtf8("文件夹"));
  EXPECT_EQ(text(1, kColSize), "");
  EXPECT_EQ(text(2, kColName), "clip.txt");
  EXPECT_EQ(text(2, kColSize), "2.00 KB");
  EXPECT_FALSE(text(2, kColType).isEmpty());
  EXPECT_NE(text(2, kColType), QString::fromUtf8("文件夹"));
  struct stat st{};
  // The expected dates come from the file itself, so the test does not depend on when it runs.
  ASSERT_EQ(::stat((folder / "clip.txt").c_str(), &st), 0);
  EXPECT_EQ(text(2, kColModified).toStdString(), FileTimeText(st.st_mtime));
  // The accessed column is hidden in this test, yet the model still supplies its text.
  EXPECT_EQ(text(2, kColAccessed).toStdString(), FileTimeText(st.st_atime));
  const FileItem* item = list->ItemAt(list->RowIndex(2));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->fullPath, (folder / "clip.txt").string());
  EXPECT_EQ(item->size, 2048);
  // The parent row stands for no file, so code that takes an item from a row must allow for null.
  EXPECT_EQ(list->ItemAt(list->RowIndex(0)), nullptr);

  // The parent row leads up; the root has none.
  pane.ActivateRow(list->RowIndex(0));
  EXPECT_EQ(pane.Folder(), dir.Path().string());
  pane.ShowFolder("/");
  ASSERT_GT(list->model()->rowCount(), 0);
  EXPECT_NE(list->model()->index(0, kColName).data().toString(), QString::fromUtf8("[返回上层目录]"));
}

TEST(FileTypeNameTest, KnownTypesByTheirNameOthersByTheirExtension) {
  EXPECT_NE(TypeNameOf("clip.txt"), QString::fromUtf8("TXT 文件"));
  EXPECT_FALSE(TypeNameOf("clip.txt").isEmpty());
  // One language in the type column: known types are named in Chinese too.
  for (const char* known : {"clip.txt", "still.png", "notes.pdf"}) {
    const QString t = TypeNameOf(known);
    // One character in the range 4E00 to 9FFF, the CJK unified ideographs, is enough; the exact
    // wording of the name is left open.
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](QChar c) { return c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff; }))
        << known << ": " << t.toStdString();
  }
  // An unknown extension is put in capitals before the word for file. A leading dot, no dot or a
  // trailing dot counts as no extension and leaves that word alone.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"take.zq9", "ZQ9 文件"},
      {".bashrc", "文件"},
      {"takelist", "文件"},
      {"odd.", "文件"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeNameOf(c.name), QString::fromUtf8(c.type)) << c.name;
}

TEST_F(FileListCtrlTest, DateColumnsFollowTheSettingsAndTheHeaderMenu) {
  CFileWnd pane(*ctx, true);
  pane.ShowFolder(folder.string());
  CFileListCtrl* list = pane.List();
  EXPECT_FALSE(list->isColumnHidden(kColModified));
  EXPECT_FALSE(list->isColumnHidden(kColCreated));
  EXPECT_TRUE(list->isColumnHidden(kColAccessed));

  auto menu = list->BuildHeaderMenu();
  struct Want {
    int id;
    const char* text;
    bool checked;
  };
  // The ids run created, modified, accessed, while the columns put modified before created.
  for (Want w : {Want{2029, "创建日期", true}, Want{2030, "修改日期", true}, Want{2031, "最后访问日期", false}}) {
    auto* a = menu->findChild<QAction*>(QString("id%1").arg(w.id));
    ASSERT_NE(a, nullptr) << w.id;
    EXPECT_EQ(a->text(), QString::fromUtf8(w.text));
    EXPECT_EQ(a->isChecked(), w.checked) << w.id;
  }
  // Triggering flips a checkable entry: accessed goes from off to on, created from on to off, and
  // modified is left as it was.
  menu->findChild<QAction*>("id2031")->trigger();
  menu->findChild<QAction*>("id2029")->trigger();
  EXPECT_FALSE(list->isColumnHidden(kColAccessed));
  // A column that was hidden when the list was made must still get its full width once shown.
  EXPECT_GE(list->columnWidth(kColAccessed), 150);
  EXPECT_TRUE(list->isColumnHidden(kColCreated));
  EXPECT_EQ(ctx->settings.showAccessed, 1);
  EXPECT_EQ(ctx->settings.showCreated, 0);
  // The choice is kept in the settings file.
  EXPECT_EQ(ReadIniInt("LASTDATE", "VALUE", {}, -1), 1);
  // The -1 passed in differs from both expected values, so it cannot be mistaken for a stored
  // choice.
  EXPECT_EQ(ReadIniInt("CREATEDATE", "VALUE", {}, -1), 0);

  // A list made now shows the same columns.
  CFileWnd other(*ctx, true);
  // The second pane shares only the context with the first, so the choice must reach it through
  // there.
  EXPECT_FALSE(other.List()->isColumnHidden(kColAccessed));
  EXPECT_TRUE(other.List()->isColumnHidden(kColCreated));
}

}  // namespace
}  // namespace hadlex::ui::testing
