#include "main_frame.h"

#include <algorithm>
#include <QAction>
#include <QDialog>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <cstdio>

#include "about_dlg.h"
#include "cover_dlg.h"
#include "dir_watcher_dlg.h"
#include "file_wnd.h"
#include "hadlex_view.h"
#include "plan_action_dlg.h"
#include "platform/crash_restart.h"
#include "queue_wnd.h"
#include "setting_dlg.h"
#include "site_dlg.h"
#include "tool_wnd.h"
#include "ui_widgets.h"

namespace hadlex::ui {
namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

struct MenuItem {
  int id;  // 0: a new menu titled `text`
  const char* text;
};

// Each entry with id 0 opens a menu and the entries after it go into that menu. The table must
// therefore begin with a title, as BuildMenus has no menu to add to before one.
constexpr MenuItem kMenu[] = {
    {0, "站点(&S)"},
    {frame_id::kSiteManager, "站点管理(&M)"},
    {frame_id::kExit, "退出(&X)"},
    {0, "任务(&T)"},
    {frame_id::kStartSelected, "开始任务(&S)"},
    {frame_id::kPauseSelected, "暂停任务(&P)"},
    {frame_id::kStopSelected, "停止任务(&E)"},
    {frame_id::kStartAll, "全部开始(&B)"},
    {frame_id::kPauseAll, "全部暂停(&D)"},
    {frame_id::kStopAll, "全部停止(&G)"},
    {frame_id::kPlannedTasks, "计划任务(&O)"},
    {0, "设置(&I)"},
    {frame_id::kDirectorySync, "目录同步(&S)"},
    {frame_id::kOptions, "选项(&O)"},
    {0, "帮助(&H)"},
    {frame_id::kHelp, "用户手册(&H)"},
    {frame_id::kAbout, "关于(&A)..."},
};

void SetTextColour(QLabel* label, const QColor& colour) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, colour);
  label->setPalette(p);
}

// Any task that holds a worker or transfers.
bool AnyTaskActive(const TaskQueue& queue) {
  // A task in another state still counts while it holds a worker. Exit uses the result to choose
  // the wording of its question.
  for (const auto& t : queue.Snapshot()) {
    const int s = t->state;
    if (s == kTaskRunning || s == kTaskVerifying || t->HasWorker()) return true;
  }
  return false;
}

// The shutdown command as separate words: no shell reads it.
bool RunShutdownCommand(const std::string& command) {
  // "shutdown -h now" becomes the program shutdown with the arguments -h and now. Only spaces
  // divide the words, so quotes do not group them. A blank command gives false, which the caller
  // logs.
  QStringList words = QString::fromStdString(command).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (words.isEmpty()) return false;
  const QString program = words.takeFirst();
  return QProcess::startDetached(program, words);
}

}  // namespace

CMainFrame::CMainFrame(UiContext& ctx, QWidget* parent)
    : QMainWindow(parent), ctx_(ctx), gatewayPort_(kGatewayPort) {
  setWindowTitle(QStringLiteral("Hadlex"));
  QFont frameFont(U("宋体"));
  frameFont.setPixelSize(14);
  frameFont.setWeight(QFont::Normal);
  setFont(frameFont);

  ctx_.sink.SetDialogParent(this);
  ctx_.sink.SetDialogFactory("overwrite", [](const Question& q, QWidget* p) { return CCoverDlg::Ask(q, p); });
  ctx_.sink.SetDialogFactory("countdown",
                             [](const Question& q, QWidget* p) { return CPlanActionDlg::Ask(q, p); });

  view_ = new CHadlexView(ctx_, this);
  setCentralWidget(view_);
  BuildMenus();
  BuildStatusBar();

  connect(view_->Tool(), &CToolWnd::command, this, [this](int id) {
    if (id == tool_id::kSettings) OnCommand(frame_id::kOptions);
    if (id == tool_id::kExit) close();
  });
  connect(&ctx_.sink, &QtNoticeSink::gatewayNotice, this, &CMainFrame::OnGatewayNotice);
  connect(&ctx_.sink, &QtNoticeSink::notice, this, &CMainFrame::OnNotice);
  connect(&ctx_.sink, &QtNoticeSink::taskNotice, this, [this](int code, const std::shared_ptr<CTask>& task) {
    if (code == kNoticeCompletedAdd && task) progress_.Finished(*task);
  });

  // The manual is shown in a window of the program's own: a desktop without
  // a browser set up for HTML would otherwise open nothing without a word.
  helpOpener_ = [this](const QString& path) { return ShowManualWindow(path); };

  timer_ = new QTimer(this);
  timer_->setObjectName(IdName(frame_id::kTimer));
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &CMainFrame::OnTimer);
  timer_->start();
}

// exitThread_ is joined first because it may itself be joining fillThread_. Once it has ended,
// checking fillThread_ here cannot race with it.
CMainFrame::~CMainFrame() {
  timer_->stop();
  if (exitThread_.joinable()) exitThread_.join();
  if (fillThread_.joinable()) fillThread_.join();
  ctx_.sink.SetDialogParent(nullptr);
}

void CMainFrame::BuildMenus() {
  QFont menuFont(QStringLiteral("Arial"));
  menuFont.setPixelSize(14);
  menuBar()->setFont(menuFont);
  QMenu* menu = nullptr;
  for (const MenuItem& item : kMenu) {
    if (item.id == 0) {
      menu = menuBar()->addMenu(U(item.text));
      menu->setFont(menuFont);
      continue;
    }
    QAction* a = menu->addAction(U(item.text));
    a->setObjectName(IdName(item.id));
    a->setData(item.id);
    const int id = item.id;
    connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
  }
}

void CMainFrame::BuildStatusBar() {
  auto pane = [this](const char* name, const char* text, int width, bool stretch) {
    auto* label = new QLabel(U(text), this);
    label->setObjectName(QString::fromUtf8(name));
    if (width > 0) label->setFixedWidth(width);
    if (stretch)
      statusBar()->addWidget(label, 1);
    else
      statusBar()->addPermanentWidget(label);
    return label;
  };
  pane("pane0", "就绪", 0, true);
  pane("CAP", "CAP", 0, false);
  pane("NUM", "NUM", 0, false);
  pane("SCRL", "SCRL", 0, false);
  syncPane_ = pane("id102", "同步开启", 100, false);
  queuePane_ = pane("id103", "任务队列:0个任务", 180, false);
  // Sized to its text: the lost-contact text is long and must not be cut.
  gatewayPane_ = pane("id32524", "ZEL:", 0, false);
  unverifiedPane_ = pane("unverified", "", 0, false);
  SetTextColour(unverifiedPane_, QColor(255, 0, 0));
  unverifiedPane_->setCursor(Qt::PointingHandCursor);
  unverifiedPane_->installEventFilter(this);
  unverifiedPane_->hide();
}

// Relies on BuildMenus naming each action with IdName. Null when no action has that id.
QAction* CMainFrame::Action(int id) const { return findChild<QAction*>(IdName(id)); }

void CMainFrame::OnCommand(int id) {
  CQueueWnd* queue = view_->Queue();
  switch (id) {
    case frame_id::kSiteManager: {
      CSiteDlg dlg(ctx_, this);
      connect(&dlg, &CSiteDlg::quickConnect, this, [this](const SiteRecord& site) {
        view_->Tool()->FillFromSite(site);
        // After the dialog has closed.
        QTimer::singleShot(0, view_->Tool(), &CToolWnd::Connect);
      });
      dlg.exec();
      break;
    }
    case frame_id::kExit: close(); break;
    case frame_id::kStartSelected: queue->StartSelected(); break;
    case frame_id::kPauseSelected: queue->PauseSelected(); break;
    case frame_id::kStopSelected: queue->StopSelected(); break;
    case frame_id::kStartAll: queue->StartAll(); break;
    case frame_id::kPauseAll: queue->PauseAll(); break;
    case frame_id::kStopAll: queue->StopAll(); break;
    case frame_id::kPlannedTasks: view_->ActivePane()->AddPlannedTasks(); break;
    case frame_id::kDirectorySync: {
      CDirWatcherDlg dlg(ctx_, this);
      dlg.exec();
      break;
    }
    case frame_id::kOptions: {
      CSettingDlg dlg(ctx_, this);
      dlg.exec();
      break;
    }
    case frame_id::kHelp: ShowHelp(); break;
    case frame_id::kAbout: {
      CAboutDlg dlg(this);
      dlg.exec();
      break;
    }
    default: break;
  }
}

// Runs each second on the GUI thread until Exit stops the timer. The gateway address is read
// afresh every time, so a changed setting is passed on with the next tick.
void CMainFrame::OnTimer() {
  syncPane_->setText(QString::fromStdString(ctx_.syncs->StatusText()));
  char text[64];
  std::snprintf(text, sizeof text, kQueuePaneFormat, ctx_.queue->Size());
  queuePane_->setText(U(text));
  ShowQueueProgress();
  ctx_.gateway->StartHeartbeat(ctx_.settings.GatewayAddress(), gatewayPort_, &ctx_.sink);
  // The pool connects three sockets: never on the GUI thread.
  if (ctx_.gateway->Connected() && ctx_.gateway->FillCount() == 0 && !filling_) {
    // The earlier fill cleared filling_ as its last step, so this join hardly waits, and it must
    // come before the thread object is reused. filling_ is set before the start so that the next
    // tick cannot begin a second fill.
    if (fillThread_.joinable()) fillThread_.join();
    filling_ = true;
    fillThread_ = std::thread([this] {
      ctx_.gateway->FillPool();
      filling_ = false;
    });
  }
}

void CMainFrame::ShowQueueProgress() { view_->Tool()->ShowQueueProgress(progress_.Percent(ctx_.queue->Snapshot())); }

void CMainFrame::OnGatewayNotice(int code) {
  if (code == kNoticeGatewayReachable) {
    gatewayPane_->setText(U(kGatewayReachableText));
    SetTextColour(gatewayPane_, QColor(0, 0, 255));
    // The count of unverified files stays until the user has seen it.
  } else if (code == kNoticeGatewayLost) {
    gatewayPane_->setText(U(kGatewayLostText));
    SetTextColour(gatewayPane_, QColor(255, 0, 0));
  }
  gatewayPane_->setToolTip(gatewayPane_->text());
}

void CMainFrame::AcknowledgeUnverified() {
  if (unverifiedCount_ == 0) return;
  ctx_.log->Write("用户已知晓" + std::to_string(unverifiedCount_) + "个文件未经网关验证", kLevelSys);
  unverifiedCount_ = 0;
  unverifiedPane_->hide();
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == unverifiedPane_ && event->type() == QEvent::MouseButtonRelease) {
    AcknowledgeUnverified();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::OnNotice(int code) {
  if (code == kNoticeUnverified) {
    ++unverifiedCount_;
    unverifiedPane_->setText(U(kUnverifiedText).arg(unverifiedCount_));
    unverifiedPane_->setToolTip(unverifiedPane_->text() + "\n" + U(kUnverifiedHint));
    unverifiedPane_->show();
  } else if (code == kNoticeAfterAll && !exiting_) {
    TaskQueue::AfterAllAction(
        ctx_.settings.afterAll, &ctx_.sink, [this] { Exit(false); },
        [this] {
          if (!RunShutdownCommand(ctx_.options.shutdownCommand))
            ctx_.log->Write("关机命令无法执行", kLevelErr);
        });
  } else if (code == frame_id::kFinalClose) {
    closing_ = true;
    close();
    emit exited();
  }
}

// Taken from the program's own folder, so the working directory does not matter.
QString CMainFrame::HelpPath() const {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(kHelpFile));
}

// The window is not modal and deletes itself when closed. The source is loaded at once, so empty
// text afterwards means nothing could be shown, and the caller reports that.
bool CMainFrame::ShowManualWindow(const QString& path) {
  auto* window = new QDialog(this);
  window->setObjectName(QStringLiteral("manualWindow"));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(U("用户手册"));
  auto* browser = new QTextBrowser(window);
  browser->setObjectName(QStringLiteral("manualText"));
  browser->setOpenExternalLinks(true);
  browser->setSource(QUrl::fromLocalFile(path));
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(browser);
  window->resize(900, 650);
  window->show();
  return !browser->toPlainText().isEmpty();
}

// The file is checked first so that a missing manual and one that fails to open get different
// messages. Only success returns early; both failures share the log entry and the box below.
void CMainFrame::ShowHelp() {
  const QString path = HelpPath();
  char text[512];
  if (!QFileInfo::exists(path)) {
    std::snprintf(text, sizeof text, "用户手册[%s]不存在!", path.toUtf8().constData());
  } else if (!helpOpener_ || !helpOpener_(path)) {
    std::snprintf(text, sizeof text, "打开用户手册[%s]出错!", path.toUtf8().constData());
  } else {
    return;
  }
  // Said to the user as well: a click that shows nothing looks like a hang.
  ctx_.log->Write(text, kLevelWar);
  ctx_.sink.ShowMessage(text, kTitleWarning);
}

// Until closing_ is set, any close only asks Exit to begin. Further attempts during the shutdown
// are refused too, and Exit returns at once for them.
void CMainFrame::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  event->ignore();
  Exit(true);
}

// Exit runs at most once past the question. An afterAll setting of 1 or 2 skips the question even
// for a close by the user.
void CMainFrame::Exit(bool confirm) {
  if (exiting_) return;
  const int action = ctx_.settings.afterAll;
  if (confirm && action != 1 && action != 2) {
    Question q;
    q.text = AnyTaskActive(*ctx_.queue) ? kMsgExitRunning : kMsgExitConfirm;
    q.title = kTitleInfo;
    q.buttons = Buttons::YesNo;
    if (ctx_.sink.Ask(q).answer != Answer::Yes) return;
  }
  // Set only after the user agreed, so a No leaves the timer, the tasks and the window as they
  // were.
  exiting_ = true;
  timer_->stop();
  SetExiting();
  // Widgets are read here, before the worker starts, because they belong to the GUI thread. With
  // no folder open or no current site, the saved values are kept.
  if (CFileWnd* local = view_->LocalPane(); local && !local->Folder().empty())
    ctx_.settings.localPath = local->Folder();
  SiteRecord site;
  if (view_->CurrentSite(site)) ctx_.settings.last = {site.siteName, site.host, site.user, site.password};
  ctx_.queue->exiting = 1;
  ctx_.sink.SetSilent(true);
  hide();
  // Stopping tasks waits for their workers: not on the GUI thread. With the
  // timer stopped nothing else touches the pool thread.
  exitThread_ = std::thread([this] {
    // A fill may still be using the gateway, so it must finish before the gateway is shut down.
    // Settings and sites are saved after the queue has stopped, the farewell entry is written
    // before the flush that stores it, and the notice comes last because it leads to the window
    // closing.
    if (fillThread_.joinable()) fillThread_.join();
    ctx_.gateway->Shutdown();
    ctx_.syncs->StopAll();
    ctx_.queue->Shutdown();
    ctx_.settings.SaveSettings();
    ctx_.sites->SaveSites();
    ctx_.log->Write("程序退出", kLevelSys);
    ctx_.log->Flush();
    ctx_.sink.Notice(frame_id::kFinalClose);
  });
}

}  // namespace hadlex::ui
