#include "file_wnd.h"

#include <QMenu>

#include "file_list_ctrl.h"
#include "ui_context.h"

namespace hadlex::ui {

struct CFileWnd::Jobs {};

CFileWnd::CFileWnd(UiContext& ctx, bool local, QWidget* parent)
    : QWidget(parent), ctx_(ctx), local_(local) {
  list_ = new CFileListCtrl(ctx.settings, this);
}
CFileWnd::~CFileWnd() = default;
void CFileWnd::SetPeerSource(std::function<CFileWnd*()> peer) { peer_ = std::move(peer); }
bool CFileWnd::OpenSite(const std::string&, const std::string&, const std::string&) { return false; }
bool CFileWnd::IsConnected() const { return connected_; }
std::string CFileWnd::Host() const { return endpoint_.host; }
SiteEndpoint CFileWnd::Endpoint() const { return endpoint_; }
void CFileWnd::ShowFolder(const std::string& f) { folder_ = f; }
void CFileWnd::Refresh() {}
void CFileWnd::AddPlannedTasks() {}
std::string CFileWnd::Folder() const { return folder_; }
std::unique_ptr<QMenu> CFileWnd::BuildContextMenu(QTreeWidgetItem*) { return nullptr; }
bool CFileWnd::Busy() const { return false; }
std::vector<std::string> CFileWnd::ContainingFolderCommand(const std::string&) { return {}; }
void CFileWnd::AddTasks() {}
void CFileWnd::AddUrgentTasks() {}
void CFileWnd::DeleteSelected() {}
void CFileWnd::NewFolder() {}
void CFileWnd::RenameSelected() {}
void CFileWnd::TransferFolder() {}
void CFileWnd::OpenCurrent() {}
void CFileWnd::OpenContaining() {}
void CFileWnd::ShowProperties() {}
void CFileWnd::GoToTyped() {}
void CFileWnd::Browse() {}
void CFileWnd::ActivateRow(QTreeWidgetItem*) {}
void CFileWnd::DropUrls(const QList<QUrl>&) {}
void CFileWnd::DropRows(const std::vector<hadlex::FileItem>&, QObject*) {}
bool CFileWnd::eventFilter(QObject* w, QEvent* e) { return QWidget::eventFilter(w, e); }
void CFileWnd::dragEnterEvent(QDragEnterEvent*) {}
void CFileWnd::dropEvent(QDropEvent*) {}
void CFileWnd::OnTaskNotice(int) {}
void CFileWnd::Command(int) {}

}  // namespace hadlex::ui
