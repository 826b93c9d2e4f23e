// Column widths taken from what the columns hold, in the font they are drawn
// in, so that sizes, times and verdicts are never cut at the usual window
// widths; and the compact rows of the lists.
#pragma once

#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>

class QAbstractItemView;
class QHeaderView;
class QWidget;

namespace hadlex::ui {

// Samples of the widest texts of a kind.
QStringList SizeSamples();      // "1023.99 MB" ...
QStringList TimeSamples();      // "0000-00-00 00:00:00"
QStringList DurationSamples();  // "23 h 59 min 59 s" ...
QStringList SpeedSamples();
// Every state text of the queue's status column with a verdict.
QStringList StateSamples();

// The width that shows the widest sample (and the column's title) whole.
int FitWidth(const QWidget* view, const QStringList& samples, const QString& title);
// Rows as high as the text needs, a few pixels apart.
void UseCompactRows(QAbstractItemView* view, QHeaderView* rows);

// Cuts a text that does not fit on its left, so its end stays in view: the
// verdict at the end of a status text is what the user looks for.
class KeepEndDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace hadlex::ui
