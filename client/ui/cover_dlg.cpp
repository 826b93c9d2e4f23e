/*
 * Asks for a new file name or an overwrite, and picks overwrite by itself when the countdown ends.
 * The constructor starts a timer whose ticks lower remaining_ and redraw the button; the last tick
 * clicks that button, so timeout and user take the same path. The first edit of the name ends the
 * countdown for good. Ask runs the dialog modally and turns renamed_ and the name into a Reply.
 */
#include "cover_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

QString OverwriteText(int seconds) {
  return QString::fromUtf8("智能覆盖[%1s](&C)").arg(seconds);
}

}  // namespace

CCoverDlg::CCoverDlg(const QString& name, QWidget* parent, int tickMs) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("是否进行智能覆盖"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QString::fromUtf8("请在下方的文本框中输入新的文件名"), this));
  name_ = new QLineEdit(name, this);
  name_->setObjectName(IdName(kIdName));
  layout->addWidget(name_);
  layout->addWidget(new QLabel(QString::fromUtf8("*注:10s内未输入则按智能覆盖处理。"), this));

  auto* buttons = new QHBoxLayout;
  auto* rename = new QPushButton(QString::fromUtf8("重命名(&R)"), this);
  rename->setObjectName(IdName(kIdRename));
  rename->setAutoDefault(false);
  overwrite_ = new QPushButton(OverwriteText(kCountdown), this);
  overwrite_->setObjectName(IdName(kIdOverwrite));
  overwrite_->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(rename);
  buttons->addWidget(overwrite_);
  layout->addLayout(buttons);

  connect(rename, &QPushButton::clicked, this, [this] {
    renamed_ = true;
    accept();
  });
  connect(overwrite_, &QPushButton::clicked, this, [this] {
    renamed_ = false;
    accept();
  });
  // textEdited fires for the user's edits only, not for the name filled in above.
  connect(name_, &QLineEdit::textEdited, this, &CCoverDlg::OnEdited);

  timer_ = new QTimer(this);
  timer_->setInterval(tickMs);
  connect(timer_, &QTimer::timeout, this, &CCoverDlg::OnTick);
  timer_->start();
}

// Starting from 10, nine ticks show 9 down to 1 and the tenth stops the timer and clicks.
void CCoverDlg::OnTick() {
  --remaining_;
  if (remaining_ > 0) {
    overwrite_->setText(OverwriteText(remaining_));
    return;
  }
  timer_->stop();
  overwrite_->click();
}

// Later edits find the timer stopped and return. Nothing restarts it, so the dialog then waits for
// the user without limit.
void CCoverDlg::OnEdited() {
  if (!timer_->isActive()) return;
  timer_->stop();
  overwrite_->setText(QString::fromUtf8("智能覆盖(&C)"));
}

QString CCoverDlg::Name() const { return name_->text(); }

bool CCoverDlg::Counting() const { return timer_->isActive(); }

Reply CCoverDlg::Ask(const Question& q, QWidget* parent) { return Ask(q, parent, 1000); }

// The suggested name comes from q.input; an overwrite answer carries no name.
Reply CCoverDlg::Ask(const Question& q, QWidget* parent, int tickMs) {
  CCoverDlg dlg(QString::fromStdString(q.input), parent, tickMs);
  dlg.exec();
  // Closing the box any other way than by rename keeps the smart overwrite.
  if (dlg.result() == QDialog::Accepted && dlg.Renamed()) return Reply{Answer::Rename, dlg.Name().toStdString()};
  return Reply{Answer::Ok, {}};
}

}  // namespace hadlex::ui
