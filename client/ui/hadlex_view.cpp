#include "hadlex_view.h"

#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "client_settings.h"
#include "file_list_ctrl.h"
#include "file_wnd.h"
#include "log_wnd.h"
#include "queue_list_ctrl.h"
#include "queue_wnd.h"
#include "task_wnd.h"
#include "tool_wnd.h"
#include "ui_widgets.h"

namespace hadlex::ui {
namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

QString RemoteCaption(const std::string& host) {
  return U(kRemoteCaption) + QLatin1Char(' ') + QString::fromStdString(host);
}

bool Confirm(UiContext& ctx, const char* text) {
  Question q;
  q.text = text;
  q.title = kTitleConfirm;
  q.buttons = Buttons::YesNo;
  // Any answer other than Yes counts as a refusal.
  return ctx.sink.Ask(q).answer == Answer::Yes;
}

}  // namespace

CHadlexView::CHadlexView(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  tool_ = new CToolWnd(ctx_, this);
  layout->addWidget(tool_);

  // QSplitter follows the mouse from press to release on its handles.
  vertical_ = new QSplitter(Qt::Vertical, this);
  vertical_->setObjectName(QStringLiteral("verticalSplitter"));
  horizontal_ = new QSplitter(Qt::Horizontal, vertical_);
  horizontal_->setObjectName(QStringLiteral("horizontalSplitter"));
  layout->addWidget(vertical_, 1);

  localTabs_ = new QTabWidget(horizontal_);
  localTabs_->setObjectName(IdName(view_id::kLocalTabs));
  local_ = new CFileWnd(ctx_, true, localTabs_);
  localTabs_->addTab(local_, U(kLocalCaption));
  local_->SetPeerSource([this] { return CurrentRemotePane(); });
  connect(local_, &CFileWnd::activated, this, [this] { remoteActive_ = false; });

  remoteTabs_ = new QTabWidget(horizontal_);
  remoteTabs_->setObjectName(IdName(view_id::kRemoteTabs));
  remoteTabs_->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(remoteTabs_->tabBar(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    auto menu = TabHeaderMenu(remoteTabs_->tabBar()->tabAt(at));
    QAction* chosen = menu->exec(remoteTabs_->tabBar()->mapToGlobal(at));
    if (chosen) OnTabMenu(chosen->data().toInt(), remoteTabs_->tabBar()->tabAt(at));
  });
  AddRemotePane();

  bottomTabs_ = new QTabWidget(vertical_);
  bottomTabs_->setObjectName(IdName(view_id::kBottomTabs));
  queue_ = new CQueueWnd(ctx_, bottomTabs_);
  completed_ = new CTaskWnd(ctx_, bottomTabs_);
  logWnd_ = new CLogWnd(ctx_, bottomTabs_);
  bottomTabs_->addTab(queue_, U("任务队列"));
  bottomTabs_->addTab(completed_, U("已完成任务"));
  bottomTabs_->addTab(logWnd_, U("日志"));
  // The queue's filter sits in the tab row, shown while the queue is.
  bottomTabs_->setCornerWidget(queue_->FilterBox(), Qt::TopRightCorner);
  connect(bottomTabs_, &QTabWidget::currentChanged, this,
          [this](int index) { queue_->FilterBox()->setVisible(bottomTabs_->widget(index) == queue_); });

  horizontal_->setStretchFactor(0, 1);
  horizontal_->setStretchFactor(1, 1);
  // The queue gets two fifths of the height: at 1366x768 that is some ten rows.
  vertical_->setStretchFactor(0, 3);
  vertical_->setStretchFactor(1, 2);
  vertical_->setSizes({3000, 2000});
  horizontal_->setSizes({1000, 1000});

  layoutTimer_ = new QTimer(this);
  layoutTimer_->setSingleShot(true);
  layoutTimer_->setInterval(500);
  connect(layoutTimer_, &QTimer::timeout, this, &CHadlexView::SaveLayout);
  RestoreLayout();
  for (QSplitter* s : {vertical_, horizontal_})
    connect(s, &QSplitter::splitterMoved, layoutTimer_, qOverload<>(&QTimer::start));
  WatchColumns(queue_->List()->horizontalHeader());
  WatchColumns(completed_->List()->horizontalHeader());
  WatchColumns(logWnd_->List()->horizontalHeader());
  WatchColumns(local_->List()->header());
  for (int i = 0; i < remoteTabs_->count(); ++i)
    if (CFileWnd* pane = RemotePane(i)) WatchRemoteColumns(pane);

  tool_->SetHostShown([this](const std::string& host) { return IsHostShown(host); });
  connect(tool_, &CToolWnd::command, this, &CHadlexView::OnCommand);
  connect(tool_, &CToolWnd::connected, this, [this](const SiteRecord& site) { OpenSite(site); });
}

CHadlexView::~CHadlexView() { SaveLayout(); }

namespace {

QSettings LayoutSettings(const UiContext& ctx) {
  return QSettings(QString::fromStdString((ctx.dataFolder / kLayoutFile).string()), QSettings::IniFormat);
}

}  // namespace

void CHadlexView::WatchRemoteColumns(CFileWnd* pane) {
  QHeaderView* header = pane->List()->header();
  WatchColumns(header);
  for (auto change : {&QHeaderView::sectionResized, &QHeaderView::sectionMoved})
    connect(header, change, this, [this, header] { remoteColumns_ = header->saveState(); });
}

void CHadlexView::WatchColumns(QHeaderView* header) {
  connect(header, &QHeaderView::sectionResized, layoutTimer_, qOverload<>(&QTimer::start));
  connect(header, &QHeaderView::sectionMoved, layoutTimer_, qOverload<>(&QTimer::start));
}

void CHadlexView::RestoreLayout() {
  QSettings s = LayoutSettings(ctx_);
  vertical_->restoreState(s.value("splitters/vertical").toByteArray());
  horizontal_->restoreState(s.value("splitters/horizontal").toByteArray());
  queue_->List()->horizontalHeader()->restoreState(s.value("columns/queue").toByteArray());
  completed_->List()->horizontalHeader()->restoreState(s.value("columns/completed").toByteArray());
  logWnd_->List()->horizontalHeader()->restoreState(s.value("columns/log").toByteArray());
  // The date columns shown stay the settings' choice.
  local_->List()->header()->restoreState(s.value("columns/local").toByteArray());
  local_->List()->ApplyColumnSettings();
  remoteColumns_ = s.value("columns/remote").toByteArray();
  for (int i = 0; i < remoteTabs_->count(); ++i) {
    if (CFileWnd* pane = RemotePane(i); pane && !remoteColumns_.isEmpty()) {
      pane->List()->header()->restoreState(remoteColumns_);
      pane->List()->ApplyColumnSettings();
    }
  }
}

void CHadlexView::SaveLayout() const {
  if (!started_) return;
  QSettings s = LayoutSettings(ctx_);
  s.setValue("splitters/vertical", vertical_->saveState());
  s.setValue("splitters/horizontal", horizontal_->saveState());
  s.setValue("columns/queue", queue_->List()->horizontalHeader()->saveState());
  s.setValue("columns/completed", completed_->List()->horizontalHeader()->saveState());
  s.setValue("columns/log", logWnd_->List()->horizontalHeader()->saveState());
  s.setValue("columns/local", local_->List()->header()->saveState());
  if (CFileWnd* remote = CurrentRemotePane()) s.setValue("columns/remote", remote->List()->header()->saveState());
  s.sync();
  if (s.status() != QSettings::NoError) ctx_.log->Write("窗口布局无法保存到数据文件夹", kLevelErr);
}

void CHadlexView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // After the window is up, so that a box at start-up has a window under it.
  if (!startPosted_) {
    // Show events come again whenever the window is hidden and shown; the flag lets only the first
    // one post Start. The zero timer runs it from the event loop, after this event is done.
    startPosted_ = true;
    QTimer::singleShot(0, this, &CHadlexView::Start);
  }
}

void CHadlexView::Start() {
  if (started_) return;
  started_ = true;
  // Set here as well, so that a show event after a direct call to Start posts nothing.
  startPosted_ = true;
  ctx_.queue->RunGate().Set();
  tool_->SetConnectRowVisible(ctx_.settings.hideQuickConnect == 0);
  // With no saved local path the pane opens at the user's home folder.
  local_->ShowFolder(ctx_.settings.localPath.empty() ? QDir::homePath().toStdString()
                                                    : ctx_.settings.localPath);
  ctx_.syncs->StartEnabled();
  if (ctx_.settings.GatewayAddress().empty()) ctx_.sink.ShowMessage(kMsgNoGatewayAddress, kTitleWarning);
  ctx_.gateway->InitLocalAddress();
  tool_->FillFromLast();
}

CFileWnd* CHadlexView::AddRemotePane() {
  auto* pane = new CFileWnd(ctx_, false, remoteTabs_);
  // A new tab's columns are as the user left the remote lists.
  if (!remoteColumns_.isEmpty()) {
    pane->List()->header()->restoreState(remoteColumns_);
    pane->List()->ApplyColumnSettings();
  }
  if (layoutTimer_) WatchRemoteColumns(pane);
  pane->SetPeerSource([this] { return local_; });
  connect(pane, &CFileWnd::activated, this, [this] { remoteActive_ = true; });
  remoteTabs_->setCurrentIndex(remoteTabs_->addTab(pane, RemoteCaption({})));
  return pane;
}

// Returns the new tab's index, or -1 after a warning when kMaxRemoteTabs are already open.
int CHadlexView::NewRemoteTab() {
  if (remoteTabs_->count() >= kMaxRemoteTabs) {
    ctx_.sink.ShowMessage(kMsgTooManyTabs, kTitleWarning);
    return -1;
  }
  AddRemotePane();
  return remoteTabs_->currentIndex();
}

bool CHadlexView::CloseRemoteTab(int index) {
  // An index out of range, such as -1 when no tab is open, gives null here and ends the call
  // before any question.
  CFileWnd* pane = RemotePane(index);
  if (!pane) return false;
  if (!Confirm(ctx_, kMsgConfirmCloseTab)) return false;
  // Asked only while the queue holds tasks; a refusal of either question leaves the tab as it was.
  if (ctx_.queue->Size() > 0 && !Confirm(ctx_, kMsgCloseTabWithTasks)) return false;
  // removeTab takes the page out without deleting it. Retire below then lets the pane delete
  // itself once its threads have ended.
  remoteTabs_->removeTab(index);
  if (remoteTabs_->count() == 0) remoteActive_ = false;
  pane->Retire();
  return true;
}

int CHadlexView::RemoteTabCount() const { return remoteTabs_->count(); }

// Prefers the current tab if it is unconnected, then the first unconnected one, then a new tab.
// With tab 0 current and connected and tabs 1 and 2 free, the loop stops at tab 1.
bool CHadlexView::OpenSite(const SiteRecord& site) {
  CFileWnd* pane = CurrentRemotePane();
  if (!pane || pane->IsConnected()) {
    pane = nullptr;
    for (int i = 0; i < remoteTabs_->count() && !pane; ++i)
      if (!RemotePane(i)->IsConnected()) pane = RemotePane(i);
  }
  if (!pane) {
    if (NewRemoteTab() < 0) return false;
    pane = CurrentRemotePane();
  }
  remoteTabs_->setCurrentWidget(pane);
  // On failure the tab stays in front with its old caption, and no site name is recorded for the
  // host.
  if (!pane->OpenSite(site.host, site.user, site.password)) return false;
  siteNames_[site.host] = site.siteName;
  remoteTabs_->setTabText(remoteTabs_->indexOf(pane), RemoteCaption(site.host));
  remoteActive_ = true;
  return true;
}

bool CHadlexView::IsHostShown(const std::string& host) const {
  for (int i = 0; i < remoteTabs_->count(); ++i) {
    CFileWnd* pane = RemotePane(i);
    // The host is compared as an exact string, so a name and an IP address of the same machine
    // count as different hosts.
    if (pane->IsConnected() && pane->Host() == host) return true;
  }
  return false;
}

CFileWnd* CHadlexView::RemotePane(int index) const {
  return qobject_cast<CFileWnd*>(remoteTabs_->widget(index));
}

CFileWnd* CHadlexView::CurrentRemotePane() const {
  return qobject_cast<CFileWnd*>(remoteTabs_->currentWidget());
}

CFileWnd* CHadlexView::ActivePane() const {
  CFileWnd* remote = CurrentRemotePane();
  // Falls back to the local pane when no remote tab exists, so the result is usable without a null
  // check.
  return remoteActive_ && remote ? remote : local_;
}

std::unique_ptr<QMenu> CHadlexView::TabHeaderMenu(int tabUnderMouse) {
  auto menu = std::make_unique<QMenu>();
  // The tab index is -1 when the cursor is over no tab; the menu then offers only the new tab.
  if (tabUnderMouse >= 0) {
    QAction* close = menu->addAction(U("删除标签"));
    close->setData(view_id::kCloseTab);
    close->setObjectName(IdName(view_id::kCloseTab));
  }
  QAction* add = menu->addAction(U("新建标签"));
  add->setData(view_id::kNewTab);
  add->setObjectName(IdName(view_id::kNewTab));
  return menu;
}

void CHadlexView::OnTabMenu(int id, int tab) {
  if (id == view_id::kCloseTab) CloseRemoteTab(tab);
  if (id == view_id::kNewTab) NewRemoteTab();
}

void CHadlexView::ToggleQuickConnect() {
  ctx_.settings.hideQuickConnect = ctx_.settings.hideQuickConnect ? 0 : 1;
  // Written to the settings file at once, apart from the full save at exit.
  WriteIniInt("HIDEFASTCONN", "VALUE", ctx_.settings.hideQuickConnect);
  tool_->SetConnectRowVisible(ctx_.settings.hideQuickConnect == 0);
}

bool CHadlexView::CurrentSite(SiteRecord& site) const {
  CFileWnd* pane = CurrentRemotePane();
  if (!pane || !pane->IsConnected()) return false;
  site = pane->Endpoint();
  auto it = siteNames_.find(site.host);
  // The endpoint's own name stays unless OpenSite recorded a non-empty one for this host.
  if (it != siteNames_.end() && !it->second.empty()) site.siteName = it->second;
  return true;
}

// Task commands act on the queue whichever bottom tab is shown, while file commands follow the
// pane last activated.
void CHadlexView::OnCommand(int id) {
  switch (id) {
    case tool_id::kNewTab: NewRemoteTab(); break;
    case tool_id::kCloseTab: CloseRemoteTab(remoteTabs_->currentIndex()); break;
    case tool_id::kAddTask: ActivePane()->AddTasks(); break;
    case tool_id::kDeleteTask: queue_->DeleteSelected(); break;
    case tool_id::kStartTask: queue_->StartSelected(); break;
    case tool_id::kPauseTask: queue_->PauseSelected(); break;
    case tool_id::kDeleteFile: ActivePane()->DeleteSelected(); break;
    case tool_id::kNewFolder: ActivePane()->NewFolder(); break;
    case tool_id::kRename: ActivePane()->RenameSelected(); break;
    case tool_id::kToggleBar: ToggleQuickConnect(); break;
    default: break;  // settings and exit belong to the frame
  }
}

}  // namespace hadlex::ui
