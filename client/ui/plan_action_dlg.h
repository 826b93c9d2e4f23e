// The countdown before the action after all tasks: exit or power off.
#pragma once

#include <QDialog>

#include "notices.h"

class QLabel;
class QTimer;

namespace hadlex::ui {

class CPlanActionDlg : public QDialog {
  Q_OBJECT
 public:
  enum : int { kIdYes = 1, kIdNo = 2 };

  // shutdown: "关机" instead of "退出". tickMs: the length of one second.
  CPlanActionDlg(int seconds, bool shutdown, QWidget* parent = nullptr, int tickMs = 1000);

  // The dialog factory of the questions of kind "countdown".
  static Reply Ask(const Question& q, QWidget* parent);
  static Reply Ask(const Question& q, QWidget* parent, int tickMs);

  int Remaining() const { return remaining_; }
  QString Text() const;

 private slots:
  void OnTick();

 private:
  void ShowText();

  int remaining_;
  bool shutdown_;
  QLabel* text_ = nullptr;
  QTimer* timer_ = nullptr;
};

}  // namespace hadlex::ui
