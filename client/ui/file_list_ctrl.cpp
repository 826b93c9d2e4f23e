#include "file_list_ctrl.h"

#include "client_settings.h"

namespace hadlex::ui {

CFileListCtrl::CFileListCtrl(ClientSettings& settings, QWidget* parent)
    : QTreeWidget(parent), settings_(settings) {}
void CFileListCtrl::SetItems(const std::vector<FileItem>& items, bool withParent) {
  items_ = items;
  withParent_ = withParent;
}
const FileItem* CFileListCtrl::ItemAt(QTreeWidgetItem*) const { return nullptr; }
bool CFileListCtrl::IsParentRow(QTreeWidgetItem*) const { return false; }
std::vector<FileItem> CFileListCtrl::SelectedItems() const { return {}; }
int CFileListCtrl::SelectedCount() const { return 0; }
void CFileListCtrl::ApplyColumnSettings() {}
void CFileListCtrl::ToggleColumn(int) {}
void CFileListCtrl::startDrag(Qt::DropActions a) { QTreeWidget::startDrag(a); }
void CFileListCtrl::ShowHeaderMenu(const QPoint&) {}

}  // namespace hadlex::ui
