#include "queue_wnd.h"

#include <QMenu>

#include "queue_list_ctrl.h"

namespace hadlex::ui {

CQueueWnd::CQueueWnd(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  list_ = new CQueueListCtrl(this);
}
CQueueWnd::~CQueueWnd() = default;
void CQueueWnd::RefreshRows() {}
int CQueueWnd::TaskCount() const { return 0; }
std::unique_ptr<QMenu> CQueueWnd::BuildMenu(int) { return std::make_unique<QMenu>(); }
void CQueueWnd::StartSelected() {}
void CQueueWnd::PauseSelected() {}
void CQueueWnd::StopSelected() {}
void CQueueWnd::StartAll() {}
void CQueueWnd::PauseAll() {}
void CQueueWnd::StopAll() {}
void CQueueWnd::DeleteSelected() {}

}  // namespace hadlex::ui
