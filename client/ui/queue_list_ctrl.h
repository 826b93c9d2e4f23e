// The task queue's list: full-row selection, grid lines, twelve columns, a
// view over CTaskRowsModel. Each row remembers its task, so commands act on the
// tasks the user sees even when the queue has moved on since the rows were
// drawn.
#pragma once

#include <QStringList>
#include <QTableView>
#include <memory>
#include <vector>

#include "task_rows_model.h"
#include "task.h"

namespace hadlex::ui {

class CQueueListCtrl : public QTableView {
  Q_OBJECT
 public:
  enum Column {
    kColIndex, kColName, kColSize, kColDirection, kColSource, kColDestination, kColState,
    kColPlanTime, kColProgress, kColSpeed, kColElapsed, kColTimeLeft, kColumnCount
  };
  using Row = CTaskRowsModel::Row;

  explicit CQueueListCtrl(QWidget* parent = nullptr);

  // The status column: the state label, and for an error the gateway's
  // verdict short label in brackets.
  static QString StateText(const CTask& task);
  // Percent text; values outside 0..100 show 100.
  static QString ProgressText(int percent);
  static QString DirectionText(int direction);
  // Time left at the last sampled speed; empty when not known.
  static QString TimeLeftText(const CTask& task);
  // Every column of a task; safe off the GUI thread.
  static QStringList RowTexts(const CTask& task);

  // Replaces every row, keeping the selection on the same tasks.
  void SetRows(const std::vector<Row>& rows);
  void InsertTask(int at, const std::shared_ptr<CTask>& task);
  // Rewrites the columns from the status to the elapsed time.
  void SetProgressColumns(int row, const CTask& task);
  void RemoveTaskRow(const CTask* task);
  // -1 when the task has no row.
  int FindRow(const CTask* task) const;
  std::shared_ptr<CTask> TaskAt(int row) const;
  std::vector<std::shared_ptr<CTask>> SelectedTasks() const;
  int rowCount() const { return model_->rowCount(); }
  int columnCount() const { return model_->columnCount(); }
  CTaskRowsModel* Model() const { return model_; }
  // Only rows whose name, paths or status hold the filter's words stay in
  // view; empty: every row.
  void SetFilter(const QString& filter);

 signals:
  void toggleRequested();   // Space
  void refreshRequested();  // F5

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ApplyFilter();
  CTaskRowsModel* model_;
  QString filter_;
};

}  // namespace hadlex::ui
