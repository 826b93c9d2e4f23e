// The task queue window: the list of unfinished tasks, its context menu and
// every queue command. Its start opens the queue (resume file, runners).
#pragma once

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "task.h"
#include "ui_context.h"

class QLineEdit;
class QMenu;

namespace hadlex::ui {

class CQueueListCtrl;

class CQueueWnd : public QWidget {
  Q_OBJECT
 public:
  // Command ids of the context menu.
  static constexpr int kIdStartAll = 2009;
  static constexpr int kIdPauseAll = 2010;
  static constexpr int kIdStopAll = 2011;
  static constexpr int kIdDelete = 2012;
  static constexpr int kIdStart = 2013;
  static constexpr int kIdPause = 2014;
  static constexpr int kIdStop = 2015;
  static constexpr int kIdRefresh = 2016;
  static constexpr int kIdDeleteAll = 2032;
  static constexpr int kIdEndLoop = 2034;
  static constexpr int kIdOpenFolder = 2036;

  // Starts a program with its arguments, without a shell; false when it
  // could not be started.
  using Launcher = std::function<bool(const std::vector<std::string>&)>;

  CQueueWnd(UiContext& ctx, QWidget* parent = nullptr);
  ~CQueueWnd() override;

  // Rebuilds every row from the queue on a thread of its own, at most once
  // a second; a request inside that second is served when it has passed.
  void RefreshRows();
  int TaskCount() const;
  CQueueListCtrl* List() const { return list_; }
  // The filter over the rows; the view shows it beside the bottom tabs, so
  // that the queue keeps its height.
  QLineEdit* FilterBox() const { return filter_; }
  // The context menu for the task at `row` (-1: no task under the cursor).
  // Its actions carry their command id as data and object name "id<id>".
  std::unique_ptr<QMenu> BuildMenu(int row);
  void RunCommand(int id);
  // How "打开所在文件夹" opens the desktop's file browser.
  void SetLauncher(Launcher launcher) { launcher_ = std::move(launcher); }

 public slots:
  void StartSelected();
  void PauseSelected();
  void StopSelected();
  void StartAll();
  void PauseAll();
  void StopAll();
  void DeleteSelected();
  void DeleteAll();
  void ToggleSelected();
  void EndLoopSelected();
  void OpenContainingFolder();

 private:
  void OnTaskNotice(int code, const std::shared_ptr<CTask>& task);
  void ShowMenu(const QPoint& pos);
  // Queue positions of the selected rows' tasks, as the queue holds them now.
  std::vector<int> Positions() const;
  void DropGoneRows();
  void JoinRefresh();

  UiContext& ctx_;
  CQueueListCtrl* list_ = nullptr;
  QLineEdit* filter_ = nullptr;
  Launcher launcher_;
  std::thread refreshThread_;
  bool refreshRunning_ = false, refreshWanted_ = false;
  std::chrono::steady_clock::time_point lastListRefresh_{};
  QTimer refreshTimer_;
};

}  // namespace hadlex::ui
