#include "plan_time_dlg.h"

namespace hadlex::ui {

CPlanTimeDlg::CPlanTimeDlg(QWidget* parent) : QDialog(parent) {}
void CPlanTimeDlg::OnAddPlan() {}
void CPlanTimeDlg::OnEnableLoop() {}

}  // namespace hadlex::ui
