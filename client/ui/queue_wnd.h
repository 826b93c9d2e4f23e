// The task queue window: the list of unfinished tasks, its context menu and
// every queue command. Its start opens the queue (resume file, runners).
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

#include "task.h"
#include "ui_context.h"

class QMenu;

namespace hadlex::ui {

class CQueueListCtrl;

class CQueueWnd : public QWidget {
  Q_OBJECT
 public:
  CQueueWnd(UiContext& ctx, QWidget* parent = nullptr);
  ~CQueueWnd() override;

  void RefreshRows();
  int TaskCount() const;
  CQueueListCtrl* List() const { return list_; }
  // The context menu for the task at `row` (-1: none under the cursor).
  std::unique_ptr<QMenu> BuildMenu(int row);

 public slots:
  void StartSelected();
  void PauseSelected();
  void StopSelected();
  void StartAll();
  void PauseAll();
  void StopAll();
  void DeleteSelected();

 private:
  UiContext& ctx_;
  CQueueListCtrl* list_ = nullptr;
};

}  // namespace hadlex::ui
