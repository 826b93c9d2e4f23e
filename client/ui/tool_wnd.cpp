#include "tool_wnd.h"

namespace hadlex::ui {

CToolWnd::CToolWnd(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {}
CToolWnd::~CToolWnd() {
  if (worker_.joinable()) worker_.join();
}
void CToolWnd::SetHostShown(std::function<bool(const std::string&)> shown) { hostShown_ = std::move(shown); }
void CToolWnd::SetConnector(Connector connector) { connector_ = std::move(connector); }
void CToolWnd::FillFromSite(const SiteRecord&) {}
void CToolWnd::FillFromLast() {}
void CToolWnd::RefreshSites() {}
void CToolWnd::Connect() {}
void CToolWnd::ChooseSite(int) {}
void CToolWnd::Finish(bool, const SiteRecord&, const std::string&) {}

}  // namespace hadlex::ui
