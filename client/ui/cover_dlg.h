// The smart-overwrite question: rename the file or overwrite it; nobody
// answering within ten seconds means overwrite.
#pragma once

#include <QDialog>

#include "notices.h"

class QLineEdit;
class QPushButton;
class QTimer;

namespace hadlex::ui {

class CCoverDlg : public QDialog {
  Q_OBJECT
 public:
  enum : int { kIdName = 1005, kIdRename = 1, kIdOverwrite = 2 };
  static constexpr int kCountdown = 10;

  // tickMs: the length of one second of the countdown.
  explicit CCoverDlg(const QString& name, QWidget* parent = nullptr, int tickMs = 1000);

  // The dialog factory of the questions of kind "overwrite".
  static Reply Ask(const Question& q, QWidget* parent);
  static Reply Ask(const Question& q, QWidget* parent, int tickMs);

  bool Renamed() const { return renamed_; }
  QString Name() const;
  bool Counting() const;

 private slots:
  void OnTick();
  void OnEdited();

 private:
  QLineEdit* name_ = nullptr;
  QPushButton* overwrite_ = nullptr;
  QTimer* timer_ = nullptr;
  int remaining_ = kCountdown;
  bool renamed_ = false;
};

}  // namespace hadlex::ui
