#include "log_wnd.h"

namespace hadlex::ui {

CLogWnd::CLogWnd(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {}

}  // namespace hadlex::ui
