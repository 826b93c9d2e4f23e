#include "queue_list_ctrl.h"

namespace hadlex::ui {

CQueueListCtrl::CQueueListCtrl(QWidget* parent) : QTreeWidget(parent) {}
QString CQueueListCtrl::StateText(const CTask&) { return {}; }
QString CQueueListCtrl::ProgressText(int) { return {}; }
void CQueueListCtrl::AddRow(const std::shared_ptr<CTask>&) {}
void CQueueListCtrl::SetRow(int, const CTask&) {}
void CQueueListCtrl::SetProgressColumns(int, const CTask&) {}
std::vector<int> CQueueListCtrl::SelectedRows() const { return {}; }
int CQueueListCtrl::RowAt(const QPoint&) const { return -1; }

}  // namespace hadlex::ui
