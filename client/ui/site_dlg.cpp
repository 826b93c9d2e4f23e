#include "site_dlg.h"

#include "ui_context.h"

namespace hadlex::ui {

CSiteDlg::CSiteDlg(UiContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx) {}
void CSiteDlg::OnAdd() {}
void CSiteDlg::OnModify() {}
void CSiteDlg::OnDelete() {}
void CSiteDlg::OnQuickConnect() {}
void CSiteDlg::OnSelectionChanged() {}
void CSiteDlg::FillList() {}
SiteRecord CSiteDlg::Entered() const { return {}; }
void CSiteDlg::Warn(const char*) {}

}  // namespace hadlex::ui
