// The filter boxes over the file lists and the queue: a row stays in view
// when its texts hold every word typed (case does not matter). A row that
// goes out of view also leaves the selection, so no command acts on a row
// the user cannot see.
#pragma once

#include <QString>
#include <QStringList>

class QAbstractItemView;
class QLineEdit;
class QModelIndex;
class QWidget;

namespace hadlex::ui {

bool MatchesFilter(const QString& filter, const QStringList& texts);
// A line edit with the placeholder and a clear button, object name "filterBox".
QLineEdit* MakeFilterBox(const QString& placeholder, QWidget* parent);
// Takes a hidden row out of the view's selection.
void DeselectRow(QAbstractItemView* view, int row);

}  // namespace hadlex::ui
