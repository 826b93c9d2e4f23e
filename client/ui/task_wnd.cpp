/*
 * Keeps the list of completed tasks on screen, in memory and on disk. The model's rows, tasks_ and
 * records_ run in parallel, so one row number must mean the same entry in all three; AddRow
 * extends them together, and ClearAll and DeleteSelected shrink them together. A completed-task
 * notice goes through AddTask, which copies the task into a record, adds the row and saves. At
 * start, the saved records go straight to AddRow.
 */
#include "task_wnd.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "activity_log.h"
#include "column_fit.h"
#include "notices.h"
#include "queue_list_ctrl.h"
#include "task_rows_model.h"
#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

struct ColumnSpec {
  const char* title;
  int width;
};
// The order is shared with the texts AddRow builds and with the column numbers 2, 6 and 7 fitted
// in the constructor, so a column moved here has to move there as well.
constexpr ColumnSpec kColumns[] = {
    {"序号", 40},     {"名称", 150},     {"大小", 80},     {"方向", 80},
    {"源路径", 250},  {"目的路径", 250}, {"完成时间", 120}, {"消耗时长", 80},
    {"SHA-256", 220},
};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));

QString Text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

CTaskWnd::CTaskWnd(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName("taskWnd");
  QStringList titles;
  for (const auto& c : kColumns) titles << QString::fromUtf8(c.title);
  model_ = new CTaskRowsModel(titles, this);
  list_ = new QTableView(this);
  list_->setObjectName("completedList");
  list_->setModel(model_);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setShowGrid(true);
  list_->setWordWrap(false);
  list_->setTextElideMode(Qt::ElideMiddle);
  list_->verticalHeader()->hide();
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  for (int c = 0; c < kColumnCount; ++c) list_->horizontalHeader()->resizeSection(c, kColumns[c].width);
  // Sizes, times and durations are never cut (at least the usual widths).
  const struct {
    int column;
    QStringList samples;
  } fitted[] = {{2, SizeSamples()}, {6, TimeSamples()}, {7, DurationSamples()}};
  // The wider of the two wins: a fitted width of 95 replaces 80, while a fitted 60 leaves the 80.
  for (const auto& f : fitted)
    list_->horizontalHeader()->resizeSection(
        f.column, std::max(kColumns[f.column].width, FitWidth(list_, f.samples, titles[f.column])));
  UseCompactRows(list_, list_->verticalHeader());
  list_->installEventFilter(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_);

  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    BuildMenu()->exec(list_->viewport()->mapToGlobal(pos));
  });
  connect(&ctx_.sink, &QtNoticeSink::taskNotice, this,
          [this](int code, const std::shared_ptr<CTask>& task) {
            if (code == kNoticeCompletedAdd && task) AddTask(task);
          });
  // The list of the last run, as it was saved.
  for (const CompletedRecord& r : LoadCompleted(ctx_.dataFolder / kCompletedFile)) {
    // A task is rebuilt for each record, because the rows and tasks_ hold tasks. AddRow is used
    // instead of AddTask, which would write the file again for every record and take the finishing
    // time from a task on which this loop sets none.
    auto t = CTask::Make<CTask>(ctx_.env);
    t->state = kTaskDone;
    t->file.name = r.name;
    t->file.size = r.size;
    t->direction = r.direction;
    t->source.folder = r.sourceFolder;
    t->destination.folder = r.destFolder;
    t->elapsedSeconds = r.elapsedSeconds;
    t->unverified = r.unverified;
    t->SetChecksum(r.sha256);
    AddRow(r, t);
  }
}

void CTaskWnd::AddTask(const std::shared_ptr<CTask>& t) {
  CompletedRecord r;
  r.name = t->FileName();
  r.size = t->file.size;
  r.direction = t->direction;
  r.sourceFolder = t->source.folder;
  r.destFolder = t->destination.folder;
  r.finished = TimeText(t->GetTime(&CTask::lastTime));
  r.elapsedSeconds = t->elapsedSeconds;
  r.unverified = t->unverified ? 1 : 0;
  r.sha256 = t->Checksum();
  AddRow(r, t);
  Save();
}

void CTaskWnd::AddRow(const CompletedRecord& r, const std::shared_ptr<CTask>& t) {
  // Taken before the insertion, so it is the position at the end and, plus one, the number shown:
  // the first entry gets row 0 and number 1.
  int row = model_->rowCount();
  tasks_.push_back(t);
  records_.push_back(r);
  // A file the gateway did not judge says so in its name cell, not by colour alone.
  // In front, where a long name cut in its middle keeps it in view.
  const QString mark = r.unverified ? "[" + QString::fromUtf8(kMsgUnverified) + "] " : QString();
  // The mark goes into the cell alone; the record keeps the plain name, so copied checksum lines
  // do not carry the mark.
  const QStringList texts = {QString::number(row + 1),
                             mark + Text(r.name),
                             Text(SizeText(r.size)),
                             CQueueListCtrl::DirectionText(r.direction),
                             Text(r.sourceFolder),
                             Text(r.destFolder),
                             Text(r.finished),
                             Text(DurationText(r.elapsedSeconds)),
                             Text(r.sha256)};
  model_->Insert(row, {t, texts, r.unverified ? QString::fromUtf8(kUnverifiedNote) : QString()});
}

// Writes the whole of records_ each time; a failure is logged and the list in memory stays as it
// is.
void CTaskWnd::Save() const {
  if (!SaveCompleted(ctx_.dataFolder / kCompletedFile, records_))
    ctx_.log->Write("已完成任务列表无法保存", kLevelErr);
}

void CTaskWnd::Renumber(int fromRow) {
  model_->Renumber(fromRow, [](int row, const CTask&) { return QString::number(row + 1); });
}

// Unlike DeleteSelected, this asks nothing, and the empty list is saved at once.
void CTaskWnd::ClearAll() {
  model_->SetRows({});
  tasks_.clear();
  records_.clear();
  Save();
  ctx_.log->Write("用户在已完成任务窗口执行了删除所有任务操作", kLevelSys);
}

void CTaskWnd::DeleteSelected() {
  std::vector<int> rows;
  for (const QModelIndex& i : list_->selectionModel()->selectedRows()) rows.push_back(i.row());
  if (rows.empty()) return;
  Question q;
  q.text = "确认要删除吗？";
  q.title = kTitleConfirm;
  q.buttons = Buttons::YesNo;
  if (ctx_.sink.Ask(q).answer != Answer::Yes) return;
  // The rows are read again: the list may have grown while the box was open.
  rows.clear();
  for (const QModelIndex& i : list_->selectionModel()->selectedRows()) rows.push_back(i.row());
  // Highest row first, so the removals do not shift rows still to come: of 1 and 3, row 3 goes
  // first and 1 stays valid. Going upward, the old row 3 would have become 2.
  std::sort(rows.rbegin(), rows.rend());
  for (int r : rows) {
    model_->Remove(r);
    tasks_.erase(tasks_.begin() + r);
    records_.erase(records_.begin() + r);
  }
  // After the descending sort the last entry is the smallest row, the first whose number can be
  // off. If no row follows it, the model's range check makes this a no-op.
  if (!rows.empty()) Renumber(rows.back());
  Save();
  ctx_.log->Write("用户在已完成任务窗口执行了删除任务操作", kLevelSys);
}

std::unique_ptr<QMenu> CTaskWnd::BuildMenu() {
  auto menu = std::make_unique<QMenu>(this);
  QAction* clear = menu->addAction(QString::fromUtf8("清除"));
  clear->setData(kIdClear);
  clear->setObjectName(IdName(kIdClear));
  clear->setEnabled(model_->rowCount() > 0);
  connect(clear, &QAction::triggered, this, &CTaskWnd::ClearAll);
  QAction* copy = menu->addAction(QString::fromUtf8("复制SHA-256"));
  copy->setData(kIdCopyChecksum);
  copy->setObjectName(IdName(kIdCopyChecksum));
  copy->setEnabled(!SelectedChecksums().isEmpty());
  connect(copy, &QAction::triggered, this, &CTaskWnd::CopyChecksums);
  return menu;
}

QString CTaskWnd::SelectedChecksums() const {
  std::vector<int> rows;
  for (const QModelIndex& i : list_->selectionModel()->selectedRows()) rows.push_back(i.row());
  // The selection model promises no order, so sorting puts the lines in list order; rows without a
  // checksum yield no line.
  std::sort(rows.begin(), rows.end());
  QStringList lines;
  for (int r : rows)
    if (!records_[r].sha256.empty()) lines << Text(records_[r].sha256 + "  " + records_[r].name);
  return lines.join('\n');
}

void CTaskWnd::CopyChecksums() {
  // As sha256sum prints them, so they can be checked or compared as text.
  if (const QString text = SelectedChecksums(); !text.isEmpty()) QApplication::clipboard()->setText(text);
}

bool CTaskWnd::eventFilter(QObject* watched, QEvent* event) {
  // Returning true keeps the key from the table itself; other events go on to the base class.
  if (watched == list_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    DeleteSelected();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace hadlex::ui
