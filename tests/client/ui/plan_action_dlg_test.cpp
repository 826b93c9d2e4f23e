// The countdown before exit or power-off.
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "dialog_boxes.h"
#include "plan_action_dlg.h"

namespace hadlex::ui::testing {
namespace {

// Runs the countdown dialog to its end, and also stops it early with the No button. The dialog is
// used in two ways: built directly and executed, where the label is read after each timer tick,
// and through the static Ask, which turns a Question into a dialog and its result into a Reply.
QString U8(const char* t) { return QString::fromUtf8(t); }

Question AfterAll(const char* action) {
  Question q;
  q.kind = "countdown";
  q.title = "重要提示";
  q.text = std::string("软件在30秒后，会执行") + action + "操作。";
  q.buttons = Buttons::YesNo;
  q.timeout = std::chrono::seconds(30);
  q.onTimeout = Answer::Yes;
  return q;
}

TEST(PlanActionDlgTest, CountsDownFromThirtyOnceATickAndRunsAtTheEnd) {
  CPlanActionDlg dlg(30, false, nullptr, 5);
  EXPECT_EQ(dlg.windowTitle(), U8("重要提示"));
  // What the box shows after each tick.
  auto labelText = [&] {
    // The label is found by the start of its text; if none matches, an empty string is recorded
    // and the comparisons fail.
    for (auto* l : dlg.findChildren<QLabel*>())
      if (l->text().startsWith(U8("软件在"))) return l->text();
    return QString();
  };
  QStringList shown{labelText()};
  // Slots run in the order they were connected, so this one reads the label after the dialog's own
  // handler has updated it.
  QObject::connect(dlg.findChild<QTimer*>(), &QTimer::timeout, [&] { shown << labelText(); });
  EXPECT_EQ(dlg.exec(), QDialog::Accepted);
  // One text before the first tick plus one for each of 30 ticks. Index 29 is the text after 29
  // ticks, when 30 - 29 = 1 second is left.
  ASSERT_EQ(shown.size(), 31);
  EXPECT_EQ(shown.front(), U8("软件在30秒后，会执行退出操作。"));
  EXPECT_EQ(shown[29], U8("软件在1秒后，会执行退出操作。"));
}

TEST(PlanActionDlgTest, NoCancelsAndTheEndOfTheCountAnswersYes) {
  QString shown;
  WhenModal([&](QWidget* w) {
    auto* dlg = qobject_cast<CPlanActionDlg*>(w);
    ASSERT_NE(dlg, nullptr);
    shown = dlg->Text();
    Find<QPushButton>(dlg, CPlanActionDlg::kIdNo)->click();
  });
  EXPECT_EQ(CPlanActionDlg::Ask(AfterAll("关机"), nullptr).answer, Answer::No);
  EXPECT_EQ(shown, U8("软件在30秒后，会执行关机操作。"));

  // No hook presses a button this time, so the count runs out and the answer is onTimeout.
  EXPECT_EQ(CPlanActionDlg::Ask(AfterAll("退出"), nullptr, 2).answer, Answer::Yes);
}

}  // namespace
}  // namespace hadlex::ui::testing
