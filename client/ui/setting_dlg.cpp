#include "setting_dlg.h"

#include "gateway_client.h"
#include "qt_notice_sink.h"
#include "ui_context.h"

namespace hadlex::ui {

CSettingDlg::CSettingDlg(UiContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx) {}
CSettingDlg::~CSettingDlg() = default;
void CSettingDlg::accept() { QDialog::accept(); }
void CSettingDlg::OnReset() {}
void CSettingDlg::OnOpenLogFolder() {}
void CSettingDlg::OnGatewayTest() {}
void CSettingDlg::LoadControls() {}

}  // namespace hadlex::ui
