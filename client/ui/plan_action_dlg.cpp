/*
 * Runs a modal yes/no box that accepts itself when its countdown runs out. Ask takes the length
 * and the action from the question, builds the dialog and blocks in exec(); meanwhile the timer
 * calls OnTick, which lowers remaining_ and redraws the text until the count is used up. Doing
 * nothing thus counts as a yes, and No comes from rejecting the box.
 */
#include "plan_action_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

constexpr int kDefaultSeconds = 30;
constexpr const char* kShutdownWord = "关机";

}  // namespace

CPlanActionDlg::CPlanActionDlg(int seconds, bool shutdown, QWidget* parent, int tickMs)
    : QDialog(parent), remaining_(seconds > 0 ? seconds : kDefaultSeconds), shutdown_(shutdown) {
  setWindowTitle(QString::fromUtf8("重要提示"));
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto* icon = new QLabel(this);
  const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, this).pixmap(size, size));
  row->addWidget(icon);
  text_ = new QLabel(this);
  row->addWidget(text_, 1);
  layout->addLayout(row);

  auto* buttons = new QHBoxLayout;
  auto* yes = new QPushButton(QString::fromUtf8("是"), this);
  yes->setObjectName(IdName(kIdYes));
  yes->setDefault(true);
  auto* no = new QPushButton(QString::fromUtf8("否"), this);
  no->setObjectName(IdName(kIdNo));
  no->setAutoDefault(false);
  buttons->addStretch();
  buttons->addWidget(yes);
  buttons->addWidget(no);
  layout->addLayout(buttons);
  connect(yes, &QPushButton::clicked, this, &QDialog::accept);
  connect(no, &QPushButton::clicked, this, &QDialog::reject);

  // Text_ must exist by now. The first tick comes a full interval later, so the starting count is
  // written here.
  ShowText();
  timer_ = new QTimer(this);
  timer_->setInterval(tickMs);
  connect(timer_, &QTimer::timeout, this, &CPlanActionDlg::OnTick);
  timer_->start();
}

QString CPlanActionDlg::Text() const {
  // Each arg fills the lowest marker left, so the seconds must come before the action.
  return QString::fromUtf8("软件在%1秒后，会执行%2操作。")
      .arg(remaining_)
      .arg(QString::fromUtf8(shutdown_ ? kShutdownWord : "退出"));
}

void CPlanActionDlg::ShowText() { text_->setText(Text()); }

// From 30 the label runs down to 1; the thirtieth tick accepts the box without showing a zero.
void CPlanActionDlg::OnTick() {
  --remaining_;
  if (remaining_ > 0) {
    ShowText();
    return;
  }
  timer_->stop();
  accept();
}

Reply CPlanActionDlg::Ask(const Question& q, QWidget* parent) { return Ask(q, parent, 1000); }

Reply CPlanActionDlg::Ask(const Question& q, QWidget* parent, int tickMs) {
  // The question names the action in its text and the countdown in its timeout.
  const bool shutdown = q.text.find(kShutdownWord) != std::string::npos;
  // The division drops the rest: a count of 2500 gives 2, while 999 gives 0, which the constructor
  // turns into 30.
  const int seconds = static_cast<int>(q.timeout.count() / 1000);
  CPlanActionDlg dlg(seconds, shutdown, parent, tickMs);
  // "否" and closing the box cancel the action; "是" and the end of the count run it.
  return Reply{dlg.exec() == QDialog::Accepted ? Answer::Yes : Answer::No, {}};
}

}  // namespace hadlex::ui
