#include "column_fit.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QWidget>
#include <algorithm>

#include "gateway_client.h"
#include "task.h"

namespace hadlex::ui {

namespace {

// Cell padding and the header's sort indicator room.
constexpr int kPadding = 14;

}  // namespace

QStringList SizeSamples() { return {"1023.99 KB", "1023.99 MB", "1023.99 GB", "1023 B"}; }
QStringList TimeSamples() { return {"0000-00-00 00:00:00"}; }
QStringList DurationSamples() { return {"9 h 59 min 59 s", QString::fromUtf8("小于1秒")}; }
QStringList SpeedSamples() { return {"1023.99 MB/S", "0.00 B/S"}; }

QStringList StateSamples() {
  QStringList out;
  for (int s = kTaskIdle; s <= kTaskLoop; ++s) out << QString::fromUtf8(StateLabel(s));
  for (int v = 1; v <= 8; ++v)
    out << QString::fromUtf8(StateLabel(kTaskError)) + " [" + QString::fromUtf8(VerdictLabel(v)) + "]";
  return out;
}

int FitWidth(const QWidget* view, const QStringList& samples, const QString& title) {
  const QFontMetrics fm = view->fontMetrics();
  int w = fm.horizontalAdvance(title);
  for (const QString& s : samples) w = std::max(w, fm.horizontalAdvance(s));
  return w + kPadding;
}

void UseCompactRows(QAbstractItemView* view, QHeaderView* rows) {
  const int h = view->fontMetrics().height() + 6;
  rows->setMinimumSectionSize(h);
  rows->setDefaultSectionSize(h);
}

void KeepEndDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  option->textElideMode = Qt::ElideLeft;
}

}  // namespace hadlex::ui
