#include "hadlex_view.h"

#include <QMenu>

namespace hadlex::ui {

CHadlexView::CHadlexView(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {}
CHadlexView::~CHadlexView() = default;
void CHadlexView::Start() {}
int CHadlexView::NewRemoteTab() { return -1; }
bool CHadlexView::CloseRemoteTab(int) { return false; }
int CHadlexView::RemoteTabCount() const { return 0; }
bool CHadlexView::OpenSite(const SiteRecord&) { return false; }
bool CHadlexView::IsHostShown(const std::string&) const { return false; }
CFileWnd* CHadlexView::RemotePane(int) const { return nullptr; }
CFileWnd* CHadlexView::CurrentRemotePane() const { return nullptr; }
CFileWnd* CHadlexView::ActivePane() const { return nullptr; }
std::unique_ptr<QMenu> CHadlexView::TabHeaderMenu(int) { return std::make_unique<QMenu>(); }
void CHadlexView::ToggleQuickConnect() {}
bool CHadlexView::CurrentSite(SiteRecord&) const { return false; }
void CHadlexView::OnCommand(int) {}
void CHadlexView::UpdateTabCaption(CFileWnd*) {}

}  // namespace hadlex::ui
