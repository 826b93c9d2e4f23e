// The smart-overwrite question: its countdown, an edit that stops it, rename.
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "cover_dlg.h"
#include "dialog_boxes.h"

namespace hadlex::ui::testing {
namespace {

// Runs the overwrite question with ticks of 5 or 10 ms, so a whole countdown ends in a fraction of
// a second. Left alone, the dialog presses its overwrite button; an edit of the name stops the
// count and leaves the choice to a click. The dialog blocks until it is answered, so each test
// hooks the timer or registers its modal callback first.
QString U8(const char* t) { return QString::fromUtf8(t); }

TEST(CoverDlgTest, CountsDownAndOverwritesByItself) {
  CCoverDlg dlg(QStringLiteral("clip.mxf"), nullptr, 10);
  auto* overwrite = Find<QPushButton>(&dlg, CCoverDlg::kIdOverwrite);
  ASSERT_NE(overwrite, nullptr);
  EXPECT_EQ(Find<QLineEdit>(&dlg, CCoverDlg::kIdName)->text(), "clip.mxf");
  EXPECT_EQ(dlg.windowTitle(), U8("是否进行智能覆盖"));
  EXPECT_TRUE(overwrite->isDefault());
  // Connected after the dialog's own handler: sees the text each tick left.
  QStringList texts{overwrite->text()};
  QObject::connect(dlg.findChild<QTimer*>(), &QTimer::timeout, [&] { texts << overwrite->text(); });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  EXPECT_FALSE(dlg.Renamed());
  QStringList expected{U8("智能覆盖[10s](&C)")};
  // The start text shows 10, nine ticks show 9 to 1, and the tenth presses the button, so 1 comes
  // twice and the list has eleven entries.
  for (int s = 9; s >= 1; --s) expected << U8("智能覆盖[%1s](&C)").arg(s);
  expected << U8("智能覆盖[1s](&C)");  // the tick that presses it leaves the text
  EXPECT_EQ(texts, expected);
}

TEST(CoverDlgTest, LeftAloneTheAnswerIsOverwrite) {
  Question q;
  q.kind = "overwrite";
  q.input = "clip.mxf";
  Reply r = CCoverDlg::Ask(q, nullptr, 5);
  EXPECT_EQ(r.answer, Answer::Ok);
  EXPECT_TRUE(r.input.empty());
}

TEST(CoverDlgTest, AnEditStopsTheCountdownAndRenameGivesTheTypedName) {
  bool stillOpen = false;
  QString textAfterEdit;
  WhenModal([&](QWidget* w) {
    auto* dlg = qobject_cast<CCoverDlg*>(w);
    ASSERT_NE(dlg, nullptr);
    auto* name = Find<QLineEdit>(dlg, CCoverDlg::kIdName);
    // With everything selected, the typed "n" replaces "clip.mxf"; the later insert of "ew.mxf"
    // makes it "new.mxf".
    name->selectAll();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_N, Qt::NoModifier, QStringLiteral("n"));
    QApplication::sendEvent(name, &press);
    textAfterEdit = Find<QPushButton>(dlg, CCoverDlg::kIdOverwrite)->text();
    // Ten ticks of 10 ms take 100 ms, so a countdown still running would have closed the dialog by
    // now.
    Pump(std::chrono::milliseconds(150));  // many ticks of 10 ms
    stillOpen = dlg->isVisible() && !dlg->Counting();
    name->insert(QStringLiteral("ew.mxf"));
    Find<QPushButton>(dlg, CCoverDlg::kIdRename)->click();
  });
  Question q;
  q.input = "clip.mxf";
  Reply r = CCoverDlg::Ask(q, nullptr, 10);
  EXPECT_EQ(textAfterEdit, U8("智能覆盖(&C)"));
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(r.answer, Answer::Rename);
  EXPECT_EQ(r.input, "new.mxf");
}

}  // namespace
}  // namespace hadlex::ui::testing
