#include "task_wnd.h"

namespace hadlex::ui {

CTaskWnd::CTaskWnd(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {}

}  // namespace hadlex::ui
