// The log window: the activity log live, and older log files browsed.
#pragma once

#include <QWidget>

#include "ui_context.h"

namespace hadlex::ui {

class CLogWnd : public QWidget {
  Q_OBJECT
 public:
  CLogWnd(UiContext& ctx, QWidget* parent = nullptr);

 private:
  UiContext& ctx_;
};

}  // namespace hadlex::ui
