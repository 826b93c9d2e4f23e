#include "main_frame.h"

#include <QCloseEvent>

#include "hadlex_view.h"

namespace hadlex::ui {

CMainFrame::CMainFrame(UiContext& ctx, QWidget* parent)
    : QMainWindow(parent), ctx_(ctx), gatewayPort_(kGatewayPort) {}
CMainFrame::~CMainFrame() {
  if (exitThread_.joinable()) exitThread_.join();
  if (fillThread_.joinable()) fillThread_.join();
}
QAction* CMainFrame::Action(int) const { return nullptr; }
QString CMainFrame::HelpPath() const { return {}; }
void CMainFrame::Exit(bool) {}
void CMainFrame::closeEvent(QCloseEvent* event) { event->accept(); }
void CMainFrame::BuildMenus() {}
void CMainFrame::BuildStatusBar() {}
void CMainFrame::OnCommand(int) {}
void CMainFrame::OnTimer() {}
void CMainFrame::OnGatewayNotice(int) {}
void CMainFrame::OnNotice(int) {}
void CMainFrame::ShowHelp() {}

}  // namespace hadlex::ui
