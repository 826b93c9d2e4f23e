#include "dir_watcher_dlg.h"

#include "sync_list.h"
#include "ui_context.h"

namespace hadlex::ui {

CDirWatcherDlg::CDirWatcherDlg(UiContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx) {}
void CDirWatcherDlg::OnAdd() {}
void CDirWatcherDlg::OnModify() {}
void CDirWatcherDlg::OnDelete() {}
void CDirWatcherDlg::OnStartStop() {}
void CDirWatcherDlg::OnLocalBrowse() {}
void CDirWatcherDlg::OnRemoteBrowse() {}
void CDirWatcherDlg::OnSelectionChanged() {}
void CDirWatcherDlg::FillList() {}
void CDirWatcherDlg::ShowJob(int) {}
void CDirWatcherDlg::UpdateStartText() {}
int CDirWatcherDlg::SelectedOne(const char*, const char*) { return -1; }
bool CDirWatcherDlg::ReadControls(SyncJob&) { return false; }

}  // namespace hadlex::ui
