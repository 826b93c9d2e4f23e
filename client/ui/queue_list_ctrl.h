// The task queue's list: full-row selection, grid lines, eleven columns.
#pragma once

#include <QTreeWidget>
#include <memory>
#include <string>

#include "task.h"

namespace hadlex::ui {

class CQueueListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CQueueListCtrl(QWidget* parent = nullptr);

  // The status column of a task: the state label, and for an error the
  // gateway's verdict in brackets.
  static QString StateText(const CTask& task);
  // Percent text; values outside 0..100 show 100.
  static QString ProgressText(int percent);

  // Appends a row for the task (every column).
  void AddRow(const std::shared_ptr<CTask>& task);
  // Rewrites every column of a row.
  void SetRow(int row, const CTask& task);
  // Rewrites the columns from the status to the elapsed time.
  void SetProgressColumns(int row, const CTask& task);
  // Selected rows in ascending order.
  std::vector<int> SelectedRows() const;
  int RowAt(const QPoint& viewportPos) const;
};

}  // namespace hadlex::ui
