/*
 * Lets the user choose either a single start time or a repeat interval, and keeps the choice in
 * members to be read after exec(). Each of the two buttons leads to a slot that stores its own
 * result, sets loop_ to tell which result counts, and accepts the dialog. A plan time that
 * CheckPlanTime refuses keeps the dialog open.
 */
#include "plan_time_dlg.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>

#include "notices.h"
#include "qt_notice_sink.h"
#include "task_queue.h"
#include "ui_widgets.h"

namespace hadlex::ui {

CPlanTimeDlg::CPlanTimeDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("计划任务与循环执行"));
  // One reading of the clock fills both editors, so the date and the time cannot come from two
  // sides of midnight.
  const QDateTime now = QDateTime::currentDateTime();

  auto* plan = new QGroupBox(QString::fromUtf8("为该任务添加计划执行的时间"), this);
  date_ = new QDateEdit(now.date(), plan);
  date_->setObjectName(IdName(kIdPlanDate));
  date_->setCalendarPopup(true);
  date_->setDisplayFormat("yyyy-MM-dd");
  time_ = new QTimeEdit(now.time(), plan);
  time_->setObjectName(IdName(kIdPlanTime));
  time_->setDisplayFormat("HH:mm:ss");
  auto* add = new QPushButton(QString::fromUtf8("添加计划(&P)"), plan);
  add->setObjectName(IdName(kIdPlanAdd));
  auto* pg = new QGridLayout(plan);
  // With a buddy the label's "&O" is a shortcut, not two literal characters.
  auto* startLabel = new QLabel(QString::fromUtf8("开始于(&O):"), plan);
  startLabel->setBuddy(date_);
  pg->addWidget(startLabel, 0, 0);
  pg->addWidget(date_, 0, 1);
  pg->addWidget(time_, 0, 2);
  pg->addWidget(add, 1, 2);

  auto* loop = new QGroupBox(QString::fromUtf8("循环执行"), this);
  value_ = new QSpinBox(loop);
  value_->setObjectName(IdName(kIdLoopValue));
  value_->setProperty("spinId", kIdLoopSpin);  // the number box carries its own arrows
  // At least one unit between runs: a zero interval would re-run a task without pause.
  value_->setRange(1, 99999);
  value_->setValue(1);
  unit_ = new QComboBox(loop);
  unit_->setObjectName(IdName(kIdLoopUnit));
  unit_->addItems({QString::fromUtf8("秒"), QString::fromUtf8("分"), QString::fromUtf8("时")});
  unit_->setCurrentIndex(0);
  auto* enable = new QPushButton(QString::fromUtf8("启用循环(&A)"), loop);
  enable->setObjectName(IdName(kIdLoopEnable));
  auto* lg = new QGridLayout(loop);
  auto* repeatLabel = new QLabel(QString::fromUtf8("重复间隔(&R):"), loop);
  repeatLabel->setBuddy(value_);
  lg->addWidget(repeatLabel, 0, 0);
  lg->addWidget(value_, 0, 1);
  lg->addWidget(unit_, 0, 2);
  lg->addWidget(enable, 1, 2);

  auto* layout = new QGridLayout(this);
  layout->addWidget(plan, 0, 0);
  layout->addWidget(loop, 1, 0);

  connect(add, &QPushButton::clicked, this, &CPlanTimeDlg::OnAddPlan);
  connect(enable, &QPushButton::clicked, this, &CPlanTimeDlg::OnEnableLoop);
}

void CPlanTimeDlg::OnAddPlan() {
  // The two editors together are taken as local time and then turned into seconds since the epoch,
  // the same scale as time(nullptr) below.
  const QDateTime chosen(date_->date(), time_->time());
  const time_t plan = static_cast<time_t>(chosen.toSecsSinceEpoch());
  // A non-null result is the text to show. Returning here leaves loop_ and planTime_ as they were,
  // and the user can correct the entry.
  if (const char* refusal = CheckPlanTime(plan, time(nullptr))) {
    AskBox(this, refusal, kTitleInfo);
    return;
  }
  loop_ = false;
  planTime_ = plan;
  accept();
}

void CPlanTimeDlg::OnEnableLoop() {
  loop_ = true;
  // The unit is passed as the text on show, not as an index, so rewording an item of the unit box
  // also changes what LoopIntervalSeconds receives.
  loopSeconds_ = LoopIntervalSeconds(value_->value(), unit_->currentText().toStdString());
  accept();
}

}  // namespace hadlex::ui
