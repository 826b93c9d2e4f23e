// Choosing a plan time or a loop interval for planned tasks.
#pragma once

#include <QDialog>
#include <cstdint>
#include <ctime>

// Declares a dialog that yields either a start time or a repeat interval, with the ids its widgets
// are named after; once it is accepted, IsLoop tells which of the two getters to read.
class QComboBox;
class QDateEdit;
class QSpinBox;
class QTimeEdit;

namespace hadlex::ui {

inline constexpr int kIdPlanDate = 1092;
inline constexpr int kIdPlanTime = 1094;
inline constexpr int kIdPlanAdd = 1011;
inline constexpr int kIdLoopValue = 1022;
inline constexpr int kIdLoopSpin = 1107;
inline constexpr int kIdLoopUnit = 1109;
inline constexpr int kIdLoopEnable = 1031;

class CPlanTimeDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CPlanTimeDlg(QWidget* parent = nullptr);

  bool IsLoop() const { return loop_; }
  time_t PlanTime() const { return planTime_; }
  int64_t LoopSeconds() const { return loopSeconds_; }

 public slots:
  void OnAddPlan();     // 1011
  void OnEnableLoop();  // 1031

 private:
  QDateEdit* date_ = nullptr;
  QTimeEdit* time_ = nullptr;
  QSpinBox* value_ = nullptr;
  QComboBox* unit_ = nullptr;
  // Also false before any choice, so the dialog's result must be checked first.
  bool loop_ = false;
  time_t planTime_ = 0;
  // Stays 0 unless OnEnableLoop ran.
  int64_t loopSeconds_ = 0;
};

}  // namespace hadlex::ui
