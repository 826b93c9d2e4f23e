// The completed-task window: tasks that ended done, appended as they finish.
#pragma once

#include <QWidget>

#include "ui_context.h"

namespace hadlex::ui {

class CTaskWnd : public QWidget {
  Q_OBJECT
 public:
  CTaskWnd(UiContext& ctx, QWidget* parent = nullptr);

 private:
  UiContext& ctx_;
};

}  // namespace hadlex::ui
