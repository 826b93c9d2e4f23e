// The plan and loop dialog: its checks of the plan time and the loop interval.
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>

#include "dialog_boxes.h"
#include "plan_time_dlg.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

// Fills in the plan and loop dialog through its widgets, presses one of its two buttons and reads
// the outcome from result(), IsLoop(), PlanTime() and LoopSeconds(). Widgets are looked up by
// object name, "id" followed by the number. The add button may refuse the time with a box and
// leave the dialog unaccepted, while the loop button turns a value and a unit into seconds. A
// dialog keeps its result once accepted, so the loops over cases build a new one for each case.
template <class T>
T* Find(QWidget& w, int id) {
  return w.findChild<T*>(QString("id%1").arg(id));
}

void SetPlan(CPlanTimeDlg& dlg, const QDateTime& when) {
  Find<QDateEdit>(dlg, kIdPlanDate)->setDate(when.date());
  Find<QTimeEdit>(dlg, kIdPlanTime)->setTime(when.time());
}

TEST(PlanTimeDlgTest, LayoutAndDefaults) {
  CPlanTimeDlg dlg;
  EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("计划任务与循环执行"));
  // Taken after the dialog has filled in its own time, so the two differ by the time in between; 5
  // seconds leave room for a slow machine.
  const QDateTime now = QDateTime::currentDateTime();
  auto* date = Find<QDateEdit>(dlg, kIdPlanDate);
  auto* time = Find<QTimeEdit>(dlg, kIdPlanTime);
  ASSERT_TRUE(date && time);
  EXPECT_LE(std::llabs(QDateTime(date->date(), time->time()).secsTo(now)), 5);
  EXPECT_EQ(Find<QPushButton>(dlg, kIdPlanAdd)->text(), QString::fromUtf8("添加计划(&P)"));
  EXPECT_EQ(Find<QPushButton>(dlg, kIdLoopEnable)->text(), QString::fromUtf8("启用循环(&A)"));
  EXPECT_EQ(Find<QSpinBox>(dlg, kIdLoopValue)->value(), 1);
  auto* unit = Find<QComboBox>(dlg, kIdLoopUnit);
  ASSERT_EQ(unit->count(), 3);
  EXPECT_EQ(unit->currentText(), QString::fromUtf8("秒"));
  EXPECT_EQ(unit->itemText(1), QString::fromUtf8("分"));
  EXPECT_EQ(unit->itemText(2), QString::fromUtf8("时"));
  QStringList groups;
  for (auto* g : dlg.findChildren<QGroupBox*>()) groups << g->title();
  EXPECT_TRUE(groups.contains(QString::fromUtf8("为该任务添加计划执行的时间")));
  EXPECT_TRUE(groups.contains(QString::fromUtf8("循环执行")));
}

TEST(PlanTimeDlgTest, PlanTimeMustLieWithinThreeDaysAhead) {
  struct Case {
    qint64 aheadSeconds;
    const char* refusal;  // nullptr: accepted
  };
  // The limit is 3 * 86400 = 259200 seconds. The first row, at 255600, is an hour inside it and
  // the third is a minute beyond. The one-minute margins keep the few moments between setting the
  // time and the click from changing the outcome.
  const Case cases[] = {
      {2 * 86400 + 23 * 3600, nullptr},
      {120, nullptr},
      {3 * 86400 + 60, "请将计划时间控制在3天之内。"},
      {-60, "当前任务的计划时间己失效，请重新选择计划时间。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aheadSeconds);
    CPlanTimeDlg dlg;
    const QDateTime when = QDateTime::currentDateTime().addSecs(c.aheadSeconds);
    SetPlan(dlg, when);
    // Must exist before the click, because a refusal opens a modal box inside it. In the accepted
    // cases it has nothing to answer.
    BoxAnswerer boxes({QMessageBox::Ok});
    Find<QPushButton>(dlg, kIdPlanAdd)->click();
    if (c.refusal) {
      EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleInfo, c.refusal)});
      // Rejected is also the result of a dialog that was never closed, so this shows that the
      // refusal did not accept it.
      EXPECT_EQ(dlg.result(), QDialog::Rejected);
    } else {
      EXPECT_EQ(dlg.result(), QDialog::Accepted);
      EXPECT_FALSE(dlg.IsLoop());
      // The expected value is rebuilt from the same local date and time parts that went into the
      // two editors, then compared in whole seconds.
      EXPECT_EQ(dlg.PlanTime(), static_cast<time_t>(QDateTime(when.date(), when.time()).toSecsSinceEpoch()));
    }
  }
}

TEST(PlanTimeDlgTest, LoopIntervalByUnit) {
  struct Case {
    int value;
    int unitIndex;
    int64_t seconds;
  };
  // The unit index picks the factor 1, 60 or 3600: 5 minutes give 5 * 60 = 300 and 2 hours give 2
  // * 3600 = 7200.
  for (Case c : {Case{1, 0, 1}, Case{5, 1, 300}, Case{2, 2, 7200}}) {
    CPlanTimeDlg dlg;
    Find<QSpinBox>(dlg, kIdLoopValue)->setValue(c.value);
    Find<QComboBox>(dlg, kIdLoopUnit)->setCurrentIndex(c.unitIndex);
    Find<QPushButton>(dlg, kIdLoopEnable)->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(dlg.IsLoop());
    EXPECT_EQ(dlg.LoopSeconds(), c.seconds) << c.value << " " << c.unitIndex;
  }
  // A zero interval cannot be chosen.
  CPlanTimeDlg dlg;
  Find<QSpinBox>(dlg, kIdLoopValue)->setValue(0);
  // The spin box pulls a value below its minimum up to that minimum, so 0 becomes 1 and no later
  // check for zero is involved.
  EXPECT_EQ(Find<QSpinBox>(dlg, kIdLoopValue)->value(), 1);
}

}  // namespace
}  // namespace hadlex::ui::testing
