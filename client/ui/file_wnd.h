// One file pane: the local machine or a folder on a remote site's share.
// Remote listings, deletions, folder transfers and task adding run on threads
// of their own; their results come back to the GUI thread.
#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_item.h"
#include <QModelIndex>

#include "site_endpoint.h"
#include "task_queue.h"
#include "ui_jobs.h"

class QLineEdit;
class QMenu;
class QPushButton;

namespace hadlex {
class CTask;
}

namespace hadlex::ui {

class CFileListCtrl;
class UiContext;

// Control and command ids.
inline constexpr int kIdPathBox = 1073;
inline constexpr int kIdBrowse = 1008;
inline constexpr int kIdGo = 1025;
inline constexpr int kIdFileList = 1019;
inline constexpr int kCmdOpen = 2008;
inline constexpr int kCmdTransferFolder = 2035;
inline constexpr int kCmdAddTask = 2003;
inline constexpr int kCmdAddUrgent = 2037;
inline constexpr int kCmdAddPlanned = 2024;
inline constexpr int kCmdRefresh = 2007;
inline constexpr int kCmdDelete = 2004;
inline constexpr int kCmdNewFolder = 2033;
inline constexpr int kCmdOpenContaining = 2036;
inline constexpr int kCmdRename = 2005;
inline constexpr int kCmdProperties = 2006;

inline constexpr const char* kMsgConnectFirst = "请先连接至远程主机，再执行本操作。";
inline constexpr const char* kMsgPickShareFolder = "请在远程主机中选择一个合法的共享文件夹再执行传输操作!";
inline constexpr const char* kMsgPickFile = "请选择一个文件!";
inline constexpr const char* kMsgNoDropOnLocal = "请勿向本地窗口拖入文件。";
inline constexpr const char* kMsgAccessDenied = "访问被拒绝，请检查目标主机网络状况。";
inline constexpr const char* kMsgCannotDelete = "该文件不能被删除。";
inline constexpr const char* kMsgConnectSite = "请先连接站点!";
inline constexpr const char* kMsgBadName = "名称中不能包含\\或/等字符。";

class CFileWnd : public QWidget {
  Q_OBJECT
 public:
  CFileWnd(UiContext& ctx, bool local, QWidget* parent = nullptr);
  ~CFileWnd() override;  // waits for its threads

  // The pane on the other side of a transfer.
  void SetPeerSource(std::function<CFileWnd*()> peer);
  // Shows the host's share list; the caller has made the connection.
  bool OpenSite(const std::string& host, const std::string& user, const std::string& password);
  bool IsConnected() const { return connected_; }
  std::string Host() const { return endpoint_.host; }
  SiteEndpoint Endpoint() const;  // with the folder shown
  // Lists a folder ("\\host" alone: the host's shares). A local folder is
  // listed at once, a remote one on a thread.
  void ShowFolder(const std::string& folder);
  // One folder up, as the parent row leads (Backspace, Alt+Up).
  void GoUp();
  void Refresh();
  void AddPlannedTasks();  // 2024
  bool IsLocal() const { return local_; }

  // The folder shown.
  std::string Folder() const { return folder_; }
  CFileListCtrl* List() const { return list_; }
  // The context menu for a row (invalid: nothing under the cursor).
  std::unique_ptr<QMenu> BuildContextMenu(const QModelIndex& under);
  // True while a thread of this pane runs or its result is not yet shown.
  bool Busy() const;
  // The pane's tab has gone: it shows nothing more and deletes itself once
  // its threads have ended, so that closing a tab never waits on a share.
  void Retire();
  // The program and arguments of "open containing folder" for a path.
  static std::vector<std::string> ContainingFolderCommand(const std::string& path);

 public slots:
  void AddTasks();         // 2003
  void AddUrgentTasks();   // 2037
  void DeleteSelected();   // 2004
  void NewFolder();        // 2033
  void RenameSelected();   // 2005
  void TransferFolder();   // 2035 on the current row
  void OpenCurrent();      // 2008
  void OpenContaining();   // 2036
  void ShowProperties();   // 2006
  void GoToTyped();        // 1025
  void Browse();           // 1008
  // A double click on a row: folders open; files add a task with DOUADD.
  void ActivateRow(const QModelIndex& row);
  // Files dropped from the file browser.
  void DropUrls(const QList<QUrl>& urls);
  // Rows of `source` (a pane or its list) dropped onto this pane.
  void DropRows(QObject* source);

 signals:
  void activated();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class AddKind { Plain, Urgent, Planned };

  // Steps 1 and 2 of adding tasks: the remote pane and its folder, or false
  // after the box. Sets `from`/`to` to the two sides.
  bool CheckTransferSides(SiteEndpoint& from, SiteEndpoint& to, int& direction);
  void AddItems(const std::vector<FileItem>& items, AddKind kind);
  void RunJob(UiJobs::Work work);
  void ShowItems(std::vector<FileItem> items);
  void ShowListError(const std::string& folder, int error);
  // After a change in `place`: its rows when it is still shown, else nothing.
  bool Shows(const std::string& place) const { return place == folder_; }
  void OnTaskNotice(int code, const std::shared_ptr<CTask>& task);
  void Message(const char* text, const char* title = "提示");
  std::string ParentOf(const std::string& folder) const;
  bool HasParentRow() const;
  QModelIndex CurrentRow() const;

  UiContext& ctx_;
  const bool local_;
  std::function<CFileWnd*()> peer_;
  SiteEndpoint endpoint_;
  bool connected_ = false;
  bool retired_ = false;
  std::string folder_;
  unsigned listGeneration_ = 0;
  QLineEdit* path_ = nullptr;
  QLineEdit* filter_ = nullptr;  // keeps the rows whose name holds its words
  QPushButton* browse_ = nullptr;
  QPushButton* go_ = nullptr;
  CFileListCtrl* list_ = nullptr;
  std::unique_ptr<UiJobs> jobs_;
};

}  // namespace hadlex::ui
