#include "queue_list_ctrl.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QKeyEvent>
#include <algorithm>
#include <set>

#include "column_fit.h"
#include "gateway_client.h"
#include "row_filter.h"

namespace hadlex::ui {

namespace {

struct ColumnSpec {
  const char* title;
  int width;
};
// Narrow enough that speed and time left are in view on a 1366-pixel screen
// (the columns of fixed texts are fitted to them below); long names and paths
// lose their middle and show whole in their tooltip.
constexpr ColumnSpec kColumns[CQueueListCtrl::kColumnCount] = {
    {"序号", 40},      {"名称", 140},     {"大小", 80},  {"方向", 45},  {"源路径", 110},   {"目的路径", 110},
    {"状态", 170},     {"计划时间", 140}, {"进度", 80},  {"速度", 85},  {"消耗时长", 80},  {"剩余时间", 80},
};

// The screen width the columns are fitted to, less the window's frame and
// the list's scroll bar.
constexpr int kFitScreenWidth = 1366 - 30;

QString Text(const std::string& s) { return QString::fromStdString(s); }

// The progress column drawn as a bar with its percent text.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem item = option;
    // This copies the cell's text and state into item. The text is then cleared, or it would be
    // drawn underneath the bar's own.
    initStyleOption(&item, index);
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    // The row's selection background first, then the bar inside the cell.
    item.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, option.widget);
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 3, -2, -3);
    bar.minimum = 0;
    bar.maximum = 100;
    // The value is read back from the cell's text: "45%" loses its sign and gives 45. Text that is
    // no number gives 0.
    bar.progress = std::clamp(index.data().toString().chopped(index.data().toString().endsWith('%') ? 1 : 0).toInt(), 0, 100);
    bar.text = index.data().toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    bar.state = option.state | QStyle::State_Horizontal;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
  }
};

}  // namespace

namespace {
QStringList Titles() {
  QStringList titles;
  for (const auto& c : kColumns) titles << QString::fromUtf8(c.title);
  return titles;
}
}  // namespace

CQueueListCtrl::CQueueListCtrl(QWidget* parent)
    : QTableView(parent), model_(new CTaskRowsModel(Titles(), this)) {
  setObjectName("queueList");
  setModel(model_);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setShowGrid(true);
  setWordWrap(false);
  setTextElideMode(Qt::ElideMiddle);
  verticalHeader()->hide();
  setContextMenuPolicy(Qt::CustomContextMenu);
  for (int c = 0; c < kColumnCount; ++c) horizontalHeader()->resizeSection(c, kColumns[c].width);
  // Sizes, states, times and speeds are never cut: their columns fit their
  // widest text. Names and paths lose their middle (whole in the tooltip).
  const struct {
    int column;
    QStringList samples;
  } fitted[] = {
      {kColIndex, {"9999"}},          {kColSize, SizeSamples()},         {kColDirection, {"<--"}},
      {kColState, StateSamples()},    {kColPlanTime, TimeSamples()},     {kColSpeed, SpeedSamples()},
      {kColElapsed, DurationSamples()}, {kColTimeLeft, DurationSamples()},
  };
  for (const auto& f : fitted)
    horizontalHeader()->resizeSection(f.column, FitWidth(this, f.samples, model_->headerData(f.column, Qt::Horizontal, Qt::DisplayRole).toString()));
  // Every column in view on a 1366-pixel screen: the paths, then the name,
  // give up what the fitted columns take beyond it.
  int total = 0;
  for (int c = 0; c < kColumnCount; ++c) total += horizontalHeader()->sectionSize(c);
  int excess = total - kFitScreenWidth;
  for (const auto& [column, least] : {std::pair{kColSource, 80}, std::pair{kColDestination, 80}, std::pair{kColName, 110}}) {
    const int give = std::clamp(excess, 0, std::max(horizontalHeader()->sectionSize(column) - least, 0));
    horizontalHeader()->resizeSection(column, horizontalHeader()->sectionSize(column) - give);
    excess -= give;
  }
  // A status cut narrower by the user keeps its verdict in view.
  setItemDelegateForColumn(kColState, new KeepEndDelegate(this));
  setItemDelegateForColumn(kColProgress, new ProgressDelegate(this));
  UseCompactRows(this, verticalHeader());
  connect(model_, &QAbstractItemModel::modelReset, this, &CQueueListCtrl::ApplyFilter);
  connect(model_, &QAbstractItemModel::rowsInserted, this, &CQueueListCtrl::ApplyFilter);
  connect(model_, &QAbstractItemModel::dataChanged, this, &CQueueListCtrl::ApplyFilter);
}

void CQueueListCtrl::SetFilter(const QString& filter) {
  filter_ = filter;
  ApplyFilter();
}

void CQueueListCtrl::ApplyFilter() {
  const auto& rows = model_->Rows();
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const QStringList& t = rows[r].texts;
    const bool shown = filter_.isEmpty() ||
                       MatchesFilter(filter_, {t.value(kColName), t.value(kColSource), t.value(kColDestination),
                                               t.value(kColState)});
    // Only a change is passed on: progress notices come with every chunk.
    if (isRowHidden(r) != !shown) setRowHidden(r, !shown);
    if (!shown) DeselectRow(this, r);
  }
}

QString CQueueListCtrl::StateText(const CTask& task) {
  // Both values are read once, so the label and the tests below work on the same state.
  int state = task.state, verdict = task.verdict;
  QString text = QString::fromUtf8(StateLabel(state));
  // At most one bracket is added, and the order of the tests ranks them: the verdict on a failure,
  // then the wait for the gateway, then the unverified mark. A failed task with verdict 0 can
  // therefore still show the unverified mark.
  const bool failed = state == kTaskError || state == kTaskRetry;
  // A failure says why: the gateway's refusal, no answer, or a path it cannot take.
  if (failed && ((verdict >= 1 && verdict <= 8) || verdict == -1 || verdict == kVerdictPathTooLong))
    text += " [" + QString::fromUtf8(VerdictLabel(verdict)) + "]";
  else if (task.heldForGateway && state == kTaskQueued)
    text += " [" + QString::fromUtf8("等待网关验证") + "]";
  else if (task.unverified)
    text += " [" + QString::fromUtf8(kMsgUnverified) + "]";
  return text;
}

QString CQueueListCtrl::ProgressText(int percent) {
  if (percent < 0 || percent > 100) percent = 100;
  return QString::number(percent) + "%";
}

QString CQueueListCtrl::TimeLeftText(const CTask& task) {
  // A negative value means the time is not known. Large ones are capped at INT32_MAX, since
  // DurationText is given an int.
  const int64_t left = task.SecondsLeft();
  return left < 0 ? QString() : Text(DurationText(static_cast<int>(std::min<int64_t>(left, INT32_MAX))));
}

QString CQueueListCtrl::DirectionText(int direction) {
  if (direction == kDirectionUpload) return "-->";
  if (direction == kDirectionDownload) return "<--";
  return {};
}

// The order must match the Column enum, because SetTexts places texts by position and
// SetProgressColumns cuts the list at kColState. The index counts from 0 and is shown from 1.
QStringList CQueueListCtrl::RowTexts(const CTask& t) {
  return {QString::number(t.index + 1),
          Text(t.FileName()),
          Text(SizeText(t.file.size)),
          DirectionText(t.direction),
          Text(t.source.folder),
          Text(t.destination.folder),
          StateText(t),
          Text(TimeText(t.GetTime(&CTask::planTime))),
          ProgressText(t.percent),
          Text(t.SpeedColumn()),
          Text(DurationText(t.elapsedSeconds)),
          TimeLeftText(t)};
}

void CQueueListCtrl::SetRows(const std::vector<Row>& rows) {
  std::set<const CTask*> selected;
  for (const auto& t : SelectedTasks()) selected.insert(t.get());
  model_->SetRows(rows);
  for (size_t r = 0; r < rows.size(); ++r)
    if (selected.count(rows[r].task.get()))
      selectionModel()->select(model_->index(static_cast<int>(r), 0),
                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void CQueueListCtrl::InsertTask(int at, const std::shared_ptr<CTask>& task) {
  if (!task || FindRow(task.get()) >= 0) return;
  at = std::clamp(at, 0, rowCount());
  model_->Insert(at, {task, RowTexts(*task)});
  // Rows below an inserted urgent task move down one place.
  model_->Renumber(at + 1, [](int, const CTask& t) { return QString::number(t.index + 1); });
}

void CQueueListCtrl::SetProgressColumns(int row, const CTask& task) {
  model_->Update(row, RowTexts(task).mid(kColState), kColState);
}

void CQueueListCtrl::RemoveTaskRow(const CTask* task) {
  const int row = FindRow(task);
  if (row < 0) return;
  model_->Remove(row);
  // The rows below move up one place: their numbers follow.
  model_->Renumber(row, [](int, const CTask& t) { return QString::number(t.index + 1); });
}

int CQueueListCtrl::FindRow(const CTask* task) const { return model_->FindRow(task); }

std::shared_ptr<CTask> CQueueListCtrl::TaskAt(int row) const { return model_->TaskAt(row); }

std::vector<std::shared_ptr<CTask>> CQueueListCtrl::SelectedTasks() const {
  std::vector<int> rows;
  for (const QModelIndex& i : selectionModel()->selectedRows()) rows.push_back(i.row());
  // The selection model promises no order; sorting returns the tasks from top to bottom.
  std::sort(rows.begin(), rows.end());
  std::vector<std::shared_ptr<CTask>> out;
  for (int r : rows)
    if (auto t = TaskAt(r)) out.push_back(t);
  return out;
}

void CQueueListCtrl::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
    emit toggleRequested();
    return;
  }
  if (event->key() == Qt::Key_F5) {
    emit refreshRequested();
    return;
  }
  QTableView::keyPressEvent(event);
}

}  // namespace hadlex::ui
