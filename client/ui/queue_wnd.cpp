/*
 * Shows the task queue as rows and turns menu choices and list requests into queue commands. Task
 * notices edit single rows, while RefreshRows rereads the whole queue on a worker thread and posts
 * the finished rows back to the widget's thread. The worker touches none of the refresh flags, so
 * they need no lock. Commands on the selection go through Positions, which looks up the selected
 * tasks in the queue right before the call, because the rows may lag behind it.
 */
#include "queue_wnd.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>
#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "activity_log.h"
#include "notices.h"
#include "queue_list_ctrl.h"
#include "row_filter.h"
#include "task_queue.h"
#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

// Counted from the start of one refresh to the start of the next, so a reading that took 1400 ms
// lets a waiting request run as soon as its rows are in place.
constexpr auto kRefreshInterval = std::chrono::milliseconds(1000);

struct MenuItem {
  int id;
  const char* text;
  bool enabled;
};

// The items a task's state adds to the menu.
std::vector<MenuItem> StateItems(int state) {
  using W = CQueueWnd;
  // States without a case, kTaskRetry among them, add nothing, and BuildMenu then leaves out their
  // separator too. Greyed items show which commands do not fit the state.
  switch (state) {
    case kTaskRunning:
    case kTaskQueued:
      return {{W::kIdStart, "开始\t&Space", false}, {W::kIdPause, "暂停\t&Space", true}, {W::kIdStop, "停止", true}};
    case kTaskStopped:
    case kTaskError:
      return {{W::kIdStart, "重新开始\t&Space", true}, {W::kIdPause, "暂停\t&Space", false}, {W::kIdStop, "停止", false}};
    case kTaskPaused:
      return {{W::kIdStart, "开始\t&Space", true}, {W::kIdPause, "暂停\t&Space", false}, {W::kIdStop, "停止", true}};
    case kTaskIdle:
      return {{W::kIdStart, "开始\t&Space", true}, {W::kIdPause, "暂停\t&Space", false}, {W::kIdStop, "停止", false}};
    case kTaskPlanned:
      return {{W::kIdStop, "停止", true}};
    case kTaskLoop:
      return {{W::kIdEndLoop, "结束循环", true}};
    default:
      return {};
  }
}

void AddItem(QMenu& menu, const MenuItem& m) {
  QAction* a = menu.addAction(QString::fromUtf8(m.text));
  a->setData(m.id);
  a->setObjectName(IdName(m.id));
  a->setEnabled(m.enabled);
}

}  // namespace

CQueueWnd::CQueueWnd(UiContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx), launcher_(StartDetached) {
  setObjectName("queueWnd");
  list_ = new CQueueListCtrl(this);
  filter_ = MakeFilterBox(QString::fromUtf8("筛选任务"), this);
  filter_->setToolTip(QString::fromUtf8("只显示名称、路径或状态含有这些词的任务(以空格分隔)"));
  filter_->setMaximumWidth(200);
  connect(filter_, &QLineEdit::textChanged, list_, &CQueueListCtrl::SetFilter);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_);

  refreshTimer_.setSingleShot(true);
  connect(&refreshTimer_, &QTimer::timeout, this, &CQueueWnd::RefreshRows);
  connect(list_, &CQueueListCtrl::toggleRequested, this, &CQueueWnd::ToggleSelected);
  connect(list_, &CQueueListCtrl::refreshRequested, this, &CQueueWnd::RefreshRows);
  connect(list_, &QWidget::customContextMenuRequested, this, &CQueueWnd::ShowMenu);
  connect(&ctx_.sink, &QtNoticeSink::taskNotice, this, &CQueueWnd::OnTaskNotice);
  connect(&ctx_.sink, &QtNoticeSink::notice, this, [this](int code) {
    if (code == kNoticeRefreshRows) RefreshRows();
  });
  // Started last, so that notices raised while the queue starts already find their slots
  // connected.
  ctx_.StartQueue();
}

// Destroying a std::thread that is still joinable ends the program, and the worker uses `this`, so
// the join comes before any member is destroyed.
CQueueWnd::~CQueueWnd() { JoinRefresh(); }

void CQueueWnd::JoinRefresh() {
  if (refreshThread_.joinable()) refreshThread_.join();
}

int CQueueWnd::TaskCount() const { return ctx_.queue->Size(); }

void CQueueWnd::OnTaskNotice(int code, const std::shared_ptr<CTask>& task) {
  if (!task) return;
  switch (code) {
    case kNoticeTaskAdded:
      list_->InsertTask(task->index, task);
      break;
    case kNoticeTaskChanged:
      if (int row = list_->FindRow(task.get()); row >= 0) {
        task->RefreshSpeed(std::time(nullptr));
        list_->SetProgressColumns(row, *task);
      }
      break;
    case kNoticeTaskDone:
      list_->RemoveTaskRow(task.get());
      break;
    case kNoticeTaskFailed:
      if (task->state == kTaskError || task->state == kTaskRetry) --ctx_.queue->shownRunning;
      list_->SetProgressColumns(list_->FindRow(task.get()), *task);
      break;
    default:
      break;
  }
}

void CQueueWnd::RefreshRows() {
  auto now = std::chrono::steady_clock::now();
  auto since = now - lastListRefresh_;
  // A request 300 ms after the last start arms the timer for 700 ms. While a worker runs, the
  // timer stays off and the flag alone is enough, because the callback that delivers the rows
  // looks at it. Further requests during the wait fold into the one already pending.
  if (refreshRunning_ || since < kRefreshInterval) {
    refreshWanted_ = true;
    if (!refreshRunning_ && !refreshTimer_.isActive())
      refreshTimer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshInterval - since));
    return;
  }
  lastListRefresh_ = now;
  refreshRunning_ = true;
  refreshWanted_ = false;
  // Assigning to a joinable std::thread would end the program. The earlier worker has already
  // posted its rows by now, so the wait is short.
  JoinRefresh();
  TaskQueue* queue = ctx_.queue.get();
  refreshThread_ = std::thread([this, queue] {
    std::vector<CQueueListCtrl::Row> rows;
    for (auto& t : queue->Snapshot()) rows.push_back({t, CQueueListCtrl::RowTexts(*t)});
    // The window joins this thread before it goes, so `this` is alive here;
    // a result that arrives after it has gone is dropped by Qt.
    QMetaObject::invokeMethod(
        this,
        [this, queue, rows = std::move(rows)] {
          list_->SetRows(rows);
          // Cleared before the RefreshRows call below, which would otherwise take the waiting
          // branch without arming the timer, and no refresh would follow.
          refreshRunning_ = false;
          // A task added or gone while the rows were read: its notice may
          // have been handled before these rows replaced the list.
          auto now = queue->Snapshot();
          // Length and order count as well. If DeleteAll emptied the list during the reading, the
          // old rows return here briefly, differ from the empty queue and bring on another
          // refresh.
          if (!std::equal(now.begin(), now.end(), rows.begin(), rows.end(),
                          [](const auto& t, const CQueueListCtrl::Row& r) { return t == r.task; }))
            refreshWanted_ = true;
          if (refreshWanted_) RefreshRows();
        },
        Qt::QueuedConnection);
  });
}

// Matches by task, not by row number. With A, B, C in the queue and C and A selected, in that
// order, the result is 2, 0; a task that has left the queue is omitted.
std::vector<int> CQueueWnd::Positions() const {
  std::unordered_map<const CTask*, int> at;
  auto all = ctx_.queue->Snapshot();
  for (size_t i = 0; i < all.size(); ++i) at[all[i].get()] = static_cast<int>(i);
  std::vector<int> out;
  for (const auto& t : list_->SelectedTasks())
    if (auto it = at.find(t.get()); it != at.end()) out.push_back(it->second);
  return out;
}

void CQueueWnd::DropGoneRows() {
  auto all = ctx_.queue->Snapshot();
  // Collected first and removed afterwards, since removing a row inside the loop would shift the
  // next one under the counter and skip it.
  std::vector<const CTask*> gone;
  for (int r = 0; r < list_->rowCount(); ++r) {
    auto t = list_->TaskAt(r);
    if (std::find(all.begin(), all.end(), t) == all.end()) gone.push_back(t.get());
  }
  for (const CTask* t : gone) list_->RemoveTaskRow(t);
}

void CQueueWnd::StartSelected() { ctx_.queue->StartSelected(Positions()); }
void CQueueWnd::PauseSelected() { ctx_.queue->PauseSelected(Positions()); }
void CQueueWnd::StopSelected() { ctx_.queue->StopSelected(Positions()); }
void CQueueWnd::ToggleSelected() { ctx_.queue->ToggleSelected(Positions()); }
void CQueueWnd::EndLoopSelected() { ctx_.queue->EndLoopSelected(Positions()); }
void CQueueWnd::StartAll() { ctx_.queue->StartAll(); }
void CQueueWnd::PauseAll() { ctx_.queue->PauseAll(); }
void CQueueWnd::StopAll() { ctx_.queue->StopAll(); }

// Rows are dropped by comparison with the queue after the call, so a task the queue kept also
// keeps its row.
void CQueueWnd::DeleteSelected() {
  ctx_.queue->DeleteSelected(Positions());
  DropGoneRows();
}

void CQueueWnd::DeleteAll() {
  if (ctx_.queue->DeleteAll()) list_->SetRows({});
}

void CQueueWnd::OpenContainingFolder() {
  auto cmd = ctx_.queue->ContainingFolderCommand(Positions());
  if (cmd.empty()) return;
  // An empty std::function throws when called, so it is tested first and reported like a failed
  // start.
  if (!launcher_ || !launcher_(cmd))
    ctx_.log->Write("无法打开文件夹[" + cmd.back() + "]", kLevelErr);
}

// The state items follow the task under the cursor, while their commands act on the whole
// selection, whose tasks may be in other states.
std::unique_ptr<QMenu> CQueueWnd::BuildMenu(int row) {
  auto menu = std::make_unique<QMenu>(this);
  for (const MenuItem& m : {MenuItem{kIdRefresh, "刷新 &F5", true}, MenuItem{kIdStartAll, "全部开始", true},
                            MenuItem{kIdPauseAll, "全部暂停", true}, MenuItem{kIdStopAll, "全部停止", true},
                            MenuItem{kIdOpenFolder, "打开所在文件夹", true}})
    AddItem(*menu, m);
  if (auto task = list_->TaskAt(row)) {
    auto items = StateItems(task->state);
    if (!items.empty()) menu->addSeparator();
    for (const MenuItem& m : items) AddItem(*menu, m);
  }
  menu->addSeparator();
  AddItem(*menu, {kIdDelete, "删除", true});
  AddItem(*menu, {kIdDeleteAll, "删除所有", true});
  connect(menu.get(), &QMenu::triggered, this, [this](QAction* a) { RunCommand(a->data().toInt()); });
  return menu;
}

void CQueueWnd::ShowMenu(const QPoint& pos) {
  auto menu = BuildMenu(list_->rowAt(pos.y()));
  menu->exec(list_->viewport()->mapToGlobal(pos));
}

// An id missing from the table is ignored, so a new menu item needs an entry here too.
void CQueueWnd::RunCommand(int id) {
  static const std::unordered_map<int, void (CQueueWnd::*)()> commands = {
      {kIdRefresh, &CQueueWnd::RefreshRows},   {kIdStartAll, &CQueueWnd::StartAll},
      {kIdPauseAll, &CQueueWnd::PauseAll},     {kIdStopAll, &CQueueWnd::StopAll},
      {kIdOpenFolder, &CQueueWnd::OpenContainingFolder},
      {kIdStart, &CQueueWnd::StartSelected},   {kIdPause, &CQueueWnd::PauseSelected},
      {kIdStop, &CQueueWnd::StopSelected},     {kIdEndLoop, &CQueueWnd::EndLoopSelected},
      {kIdDelete, &CQueueWnd::DeleteSelected}, {kIdDeleteAll, &CQueueWnd::DeleteAll},
  };
  if (auto it = commands.find(id); it != commands.end()) (this->*(it->second))();
}

}  // namespace hadlex::ui
