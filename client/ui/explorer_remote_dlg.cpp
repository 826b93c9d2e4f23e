#include "explorer_remote_dlg.h"

#include "ui_context.h"

namespace hadlex::ui {

struct CExploerRemoteDlg::Worker {};

CExploerRemoteDlg::CExploerRemoteDlg(UiContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx) {}
CExploerRemoteDlg::~CExploerRemoteDlg() = default;
std::string CExploerRemoteDlg::Folder() const { return folder_; }
SiteRecord CExploerRemoteDlg::Site() const { return site_; }
void CExploerRemoteDlg::ChooseHost(int) {}
void CExploerRemoteDlg::ShowFolder(const std::string&) {}
bool CExploerRemoteDlg::Busy() const { return false; }
bool CExploerRemoteDlg::eventFilter(QObject* w, QEvent* e) { return QDialog::eventFilter(w, e); }
void CExploerRemoteDlg::FillHosts() {}
void CExploerRemoteDlg::OnItemOpened(QListWidgetItem*) {}
void CExploerRemoteDlg::ShowRows(const std::string&, const std::vector<std::string>&, bool,
                                 const std::string&) {}

}  // namespace hadlex::ui
