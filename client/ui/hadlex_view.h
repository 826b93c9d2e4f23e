// The main window's view: the quick-connect bar, the local pane and the
// remote tabs side by side, and the bottom tabs (queue, completed, log).
#pragma once

#include <QByteArray>
#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "site_list.h"
#include "ui_context.h"

class QHeaderView;
class QMenu;
class QSplitter;
class QTabWidget;
class QTimer;

namespace hadlex::ui {

class CFileWnd;
class CLogWnd;
class CQueueWnd;
class CTaskWnd;
class CToolWnd;

namespace view_id {
inline constexpr int kLocalTabs = 2000;
inline constexpr int kRemoteTabs = 2001;
inline constexpr int kBottomTabs = 2002;
inline constexpr int kCloseTab = 2025;
inline constexpr int kNewTab = 2026;
}  // namespace view_id

inline constexpr int kMaxRemoteTabs = 21;
// Splitter positions and the lists' column widths and order, in the data folder.
inline constexpr const char* kLayoutFile = "layout.ini";
inline constexpr const char* kLocalCaption = "本地";
inline constexpr const char* kRemoteCaption = "远程:";
inline constexpr const char* kMsgTooManyTabs = "已达最大标签数量,请删除部分标签后再试!";
inline constexpr const char* kMsgConfirmCloseTab = "确定要删除该标签吗？";
inline constexpr const char* kMsgCloseTabWithTasks = "队列中有未完成的任务,确定要删除？";

class CHadlexView : public QWidget {
  Q_OBJECT
 public:
  explicit CHadlexView(UiContext& ctx, QWidget* parent = nullptr);
  ~CHadlexView() override;

  // First display: run gate, syncs, the gateway address warning, the local
  // adapter and the connect row from the last site. Runs once; the first
  // show of the view posts it.
  void Start();
  bool Started() const { return started_; }

  // A new empty remote tab; -1 (after the box) when the limit is reached.
  int NewRemoteTab();
  // Asks, then closes the tab; false when the user kept it.
  bool CloseRemoteTab(int index);
  int RemoteTabCount() const;
  // Opens a connected site in the current remote tab, or a free one, or a new one.
  bool OpenSite(const SiteRecord& site);
  // True when a remote tab is connected to the host.
  bool IsHostShown(const std::string& host) const;

  CToolWnd* Tool() const { return tool_; }
  CFileWnd* LocalPane() const { return local_; }
  CFileWnd* RemotePane(int index) const;
  CFileWnd* CurrentRemotePane() const;
  // The pane the user worked in last (the local pane until a remote one is used).
  CFileWnd* ActivePane() const;
  CQueueWnd* Queue() const { return queue_; }
  QTabWidget* RemoteTabs() const { return remoteTabs_; }
  QTabWidget* BottomTabs() const { return bottomTabs_; }
  // The right-click menu of the remote tab header (tab under the mouse or -1).
  std::unique_ptr<QMenu> TabHeaderMenu(int tabUnderMouse);
  // HIDEFASTCONN toggled: the connect row hidden or shown (the icons stay,
  // so the same button brings it back).
  void ToggleQuickConnect();
  // The site shown in the current remote tab, for LAST at exit.
  bool CurrentSite(SiteRecord& site) const;
  // Writes the layout file (only once the view has been shown: an unshown
  // view has no sizes worth keeping). Also done a moment after every change.
  void SaveLayout() const;
  QSplitter* VerticalSplitter() const { return vertical_; }
  QSplitter* HorizontalSplitter() const { return horizontal_; }

 public slots:
  // A bar command that works on the panes or the queue.
  void OnCommand(int id);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  CFileWnd* AddRemotePane();
  void OnTabMenu(int id, int tab);
  void RestoreLayout();
  // A change of the header's widths or order is saved a moment later.
  void WatchColumns(QHeaderView* header);
  // Also keeps the remote lists' columns for tabs opened later.
  void WatchRemoteColumns(CFileWnd* pane);

  UiContext& ctx_;
  CToolWnd* tool_ = nullptr;
  QSplitter* vertical_ = nullptr;    // panes above, bottom tabs below
  QSplitter* horizontal_ = nullptr;  // local pane left, remote tabs right
  QTabWidget* localTabs_ = nullptr;
  QTabWidget* remoteTabs_ = nullptr;
  QTabWidget* bottomTabs_ = nullptr;
  CFileWnd* local_ = nullptr;
  CQueueWnd* queue_ = nullptr;
  CTaskWnd* completed_ = nullptr;
  CLogWnd* logWnd_ = nullptr;
  QTimer* layoutTimer_ = nullptr;
  QByteArray remoteColumns_;  // the remote lists' columns, for each new tab
  bool remoteActive_ = false;
  bool started_ = false;
  bool startPosted_ = false;
  std::map<std::string, std::string> siteNames_;  // host -> site name of the last connect
};

}  // namespace hadlex::ui
