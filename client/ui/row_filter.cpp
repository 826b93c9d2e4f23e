/*
 * Tests a row's texts against the words of a filter, builds the line edit for typing it, and
 * clears a row from a view's selection.
 */
#include "row_filter.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QLineEdit>

namespace hadlex::ui {

// Words may match in different texts: "ab x" accepts a row with "Cab" and "X1". An empty or
// all-space filter has no words and matches every row.
bool MatchesFilter(const QString& filter, const QStringList& texts) {
  const QStringList words = filter.split(' ', Qt::SkipEmptyParts);
  for (const QString& w : words) {
    bool found = false;
    for (const QString& t : texts) found = found || t.contains(w, Qt::CaseInsensitive);
    if (!found) return false;
  }
  return true;
}

QLineEdit* MakeFilterBox(const QString& placeholder, QWidget* parent) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(QStringLiteral("filterBox"));
  box->setPlaceholderText(placeholder);
  box->setClearButtonEnabled(true);
  return box;
}

void DeselectRow(QAbstractItemView* view, int row) {
  QItemSelectionModel* sel = view->selectionModel();
  const QModelIndex index = view->model()->index(row, 0);
  if (sel && sel->isRowSelected(row, {})) sel->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
}

}  // namespace hadlex::ui
