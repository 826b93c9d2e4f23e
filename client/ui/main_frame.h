// The client's main window: menu bar, status bar, the view, the one-second
// timer and the exit sequence.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <functional>
#include <thread>

#include "queue_progress.h"
#include "ui_context.h"

class QAction;
class QLabel;
class QTimer;

namespace hadlex::ui {

class CHadlexView;

namespace frame_id {
inline constexpr int kSiteManager = 32784;
inline constexpr int kExit = 57665;
inline constexpr int kStartSelected = 32790;
inline constexpr int kPauseSelected = 32789;
inline constexpr int kStopSelected = 32791;
inline constexpr int kStartAll = 32792;
inline constexpr int kPauseAll = 32793;
inline constexpr int kStopAll = 32794;
inline constexpr int kPlannedTasks = 32796;
inline constexpr int kDirectorySync = 32801;
inline constexpr int kOptions = 32780;
inline constexpr int kHelp = 57670;
inline constexpr int kAbout = 57664;
inline constexpr int kSyncPane = 102;
inline constexpr int kQueuePane = 103;
inline constexpr int kGatewayPane = 32524;
inline constexpr int kTimer = 30000;
inline constexpr int kFinalClose = 1050;
}  // namespace frame_id

inline constexpr const char* kGatewayReachableText = "设备:[已连接至ZEL!]";
inline constexpr const char* kGatewayLostText = "设备:[与ZEL失去通信连接,请检查网络连接是否正常!]";
// %1: files sent without the gateway's verdict since contact was lost.
inline constexpr const char* kUnverifiedText = "警告:%1个文件未经网关验证";
inline constexpr const char* kUnverifiedHint =
    "这些文件传输时与ZEL没有通信连接,没有经过网关验证,在已完成任务中已标出。单击此处表示已知晓。";
inline constexpr const char* kQueuePaneFormat = "任务队列:%d个任务";
inline constexpr const char* kHelpFile = "help/index.html";

class CMainFrame : public QMainWindow {
  Q_OBJECT
 public:
  // Opens a file for the user (the user manual); true when started.
  using Opener = std::function<bool(const QString& path)>;

  explicit CMainFrame(UiContext& ctx, QWidget* parent = nullptr);
  ~CMainFrame() override;

  CHadlexView* View() const { return view_; }
  // The menu item of a command id (nullptr for none).
  QAction* Action(int id) const;
  // The port of the gateway's command server for the heartbeat (6060).
  void SetGatewayPort(int port) { gatewayPort_ = port; }
  void SetHelpOpener(Opener opener) { helpOpener_ = std::move(opener); }
  // Where the user manual is looked for.
  QString HelpPath() const;
  // The exit sequence; `confirm` false skips the question (signal, after-all).
  void Exit(bool confirm = true);
  bool Exiting() const { return exiting_; }
  // The user has seen the count of files sent without a verdict: it goes.
  void AcknowledgeUnverified();

 signals:
  // The exit sequence has ended and the window is closed.
  void exited();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildMenus();
  void BuildStatusBar();
  void ShowQueueProgress();
  bool ShowManualWindow(const QString& path);
  void OnCommand(int id);
  void OnTimer();
  void OnGatewayNotice(int code);
  void OnNotice(int code);
  void ShowHelp();

  UiContext& ctx_;
  CHadlexView* view_ = nullptr;
  QTimer* timer_ = nullptr;
  QLabel* syncPane_ = nullptr;
  QLabel* queuePane_ = nullptr;
  QLabel* gatewayPane_ = nullptr;
  QLabel* unverifiedPane_ = nullptr;  // shown while files go across unverified
  int unverifiedCount_ = 0;
  QueueProgress progress_;
  int gatewayPort_;
  Opener helpOpener_;
  bool exiting_ = false;
  bool closing_ = false;  // the exit sequence is done: let the close through
  std::thread exitThread_;
  std::thread fillThread_;
  std::atomic<bool> filling_{false};
};

}  // namespace hadlex::ui
