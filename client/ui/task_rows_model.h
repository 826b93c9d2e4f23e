// Rows over the engine's tasks, for the queue and the completed list. Each
// row keeps its task and the texts last read from it, so painting never reads
// a task a worker is changing; a notice rewrites the one row it names.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "task.h"

namespace hadlex::ui {

class CTaskRowsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  struct Row {
    std::shared_ptr<CTask> task;
    QStringList texts;  // one per column
    QString note = {};  // not empty: the row is marked (red, the note in every tooltip)
  };

  CTaskRowsModel(QStringList titles, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void SetRows(std::vector<Row> rows);
  void Insert(int at, Row row);
  // Rewrites one row from firstColumn on.
  void Update(int row, const QStringList& texts, int firstColumn);
  // The number column of the rows from fromRow on, as one change.
  void Renumber(int fromRow, const std::function<QString(int row, const CTask&)>& number);
  void Remove(int row);
  int FindRow(const CTask* task) const;
  std::shared_ptr<CTask> TaskAt(int row) const;
  const std::vector<Row>& Rows() const { return rows_; }

 private:
  QStringList titles_;
  std::vector<Row> rows_;
};

}  // namespace hadlex::ui
