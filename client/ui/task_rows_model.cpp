/*
 * Serves task rows to Qt views from cached texts. Changes to the row vector are bracketed by the
 * base class's matching begin and end calls, and changes to cells are followed by dataChanged,
 * which keeps attached views in step. A row number out of range is clamped on insertion; the other
 * edits ignore it, and TaskAt answers with null.
 */
#include "task_rows_model.h"

#include <QColor>
#include <algorithm>

namespace hadlex::ui {

CTaskRowsModel::CTaskRowsModel(QStringList titles, QObject* parent)
    : QAbstractTableModel(parent), titles_(std::move(titles)) {}

// The table is flat: a valid parent would be a cell, and a cell has no children.
int CTaskRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CTaskRowsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(titles_.size());
}

QVariant CTaskRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const Row& row = rows_[index.row()];
  const QString text = index.column() < row.texts.size() ? row.texts[index.column()] : QString();
  // The tooltip holds the whole text where the column cuts it.
  if (role == Qt::DisplayRole) return text;
  if (role == Qt::ToolTipRole) return row.note.isEmpty() ? text : text + "\n" + row.note;
  if (role == Qt::ForegroundRole && !row.note.isEmpty()) return QColor(255, 0, 0);
  return {};
}

QVariant CTaskRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < titles_.size())
    return titles_[section];
  return QAbstractTableModel::headerData(section, orientation, role);
}

void CTaskRowsModel::SetRows(std::vector<Row> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// Clamped before the announcement, so views are told the row really used: 9 in a list of 3 rows
// appends at 3, and -1 inserts at 0.
void CTaskRowsModel::Insert(int at, Row row) {
  at = std::clamp(at, 0, rowCount());
  beginInsertRows({}, at, at);
  rows_.insert(rows_.begin() + at, std::move(row));
  endInsertRows();
}

// Texts beyond the last column are dropped: with 9 columns, three texts from column 7 fill 7 and 8
// only. Short rows are padded first, so that those cells exist.
void CTaskRowsModel::Update(int row, const QStringList& texts, int firstColumn) {
  if (row < 0 || row >= rowCount() || texts.isEmpty()) return;
  QStringList& cells = rows_[row].texts;
  while (cells.size() < columnCount()) cells << QString();
  int last = firstColumn;
  for (int i = 0; i < texts.size() && firstColumn + i < columnCount(); ++i) {
    cells[firstColumn + i] = texts[i];
    last = firstColumn + i;
  }
  emit dataChanged(index(row, firstColumn), index(row, last), {Qt::DisplayRole, Qt::ToolTipRole});
}

// Each row from fromRow on must hold a task, because the callback takes it by reference.
void CTaskRowsModel::Renumber(int fromRow, const std::function<QString(int row, const CTask&)>& number) {
  if (fromRow < 0 || fromRow >= rowCount()) return;
  for (int r = fromRow; r < rowCount(); ++r) {
    QStringList& cells = rows_[r].texts;
    if (cells.isEmpty()) cells << QString();
    cells[0] = number(r, *rows_[r].task);
  }
  emit dataChanged(index(fromRow, 0), index(rowCount() - 1, 0), {Qt::DisplayRole, Qt::ToolTipRole});
}

void CTaskRowsModel::Remove(int row) {
  if (row < 0 || row >= rowCount()) return;
  beginRemoveRows({}, row, row);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
}

int CTaskRowsModel::FindRow(const CTask* task) const {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.task.get() == task; });
  return it == rows_.end() ? -1 : static_cast<int>(it - rows_.begin());
}

std::shared_ptr<CTask> CTaskRowsModel::TaskAt(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  return rows_[row].task;
}

}  // namespace hadlex::ui
