#include "cover_dlg.h"

namespace hadlex::ui {

CCoverDlg::CCoverDlg(const QString&, QWidget* parent, int) : QDialog(parent) {}
Reply CCoverDlg::Ask(const Question& q, QWidget* parent) { return Ask(q, parent, 1000); }
Reply CCoverDlg::Ask(const Question& q, QWidget*, int) { return DefaultReply(q); }
QString CCoverDlg::Name() const { return {}; }
bool CCoverDlg::Counting() const { return false; }
void CCoverDlg::OnTick() {}
void CCoverDlg::OnEdited() {}

}  // namespace hadlex::ui
