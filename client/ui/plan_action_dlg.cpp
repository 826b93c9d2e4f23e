#include "plan_action_dlg.h"

namespace hadlex::ui {

CPlanActionDlg::CPlanActionDlg(int seconds, bool shutdown, QWidget* parent, int)
    : QDialog(parent), remaining_(seconds), shutdown_(shutdown) {}
Reply CPlanActionDlg::Ask(const Question& q, QWidget* parent) { return Ask(q, parent, 1000); }
Reply CPlanActionDlg::Ask(const Question& q, QWidget*, int) { return DefaultReply(q); }
QString CPlanActionDlg::Text() const { return {}; }
void CPlanActionDlg::OnTick() {}
void CPlanActionDlg::ShowText() {}

}  // namespace hadlex::ui
