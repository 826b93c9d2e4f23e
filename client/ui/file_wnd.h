// One file pane: the local machine or a folder on a remote site's share.
// Listing, deleting and adding tasks run on threads of their own; results
// come back to the GUI thread.
#pragma once

#include <QList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_item.h"
#include "site_endpoint.h"

class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidgetItem;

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

class CFileWnd : public QWidget {
  Q_OBJECT
 public:
  CFileWnd(UiContext& ctx, bool local, QWidget* parent = nullptr);
  ~CFileWnd() override;

  // The pane on the other side of a transfer.
  void SetPeerSource(std::function<CFileWnd*()> peer);
  // Shows the host's share list; the caller has made the connection.
  bool OpenSite(const std::string& host, const std::string& user, const std::string& password);
  bool IsConnected() const;
  std::string Host() const;
  SiteEndpoint Endpoint() const;  // with the folder shown
  void ShowFolder(const std::string& folder);
  void Refresh();
  void AddPlannedTasks();  // 2024
  bool IsLocal() const { return local_; }

  // The folder shown ("\\host" alone: the share list of a remote host).
  std::string Folder() const;
  CFileListCtrl* List() const { return list_; }
  // Builds the context menu for a row (nullptr: none under the cursor).
  std::unique_ptr<QMenu> BuildContextMenu(QTreeWidgetItem* under);
  // True while a listing, deletion or task adding thread runs.
  bool Busy() const;
  // The program and arguments of "open containing folder".
  static std::vector<std::string> ContainingFolderCommand(const std::string& path);

 public slots:
  void AddTasks();           // 2003
  void AddUrgentTasks();     // 2037
  void DeleteSelected();     // 2004
  void NewFolder();          // 2033
  void RenameSelected();     // 2005
  void TransferFolder();     // 2035 on the current row
  void OpenCurrent();        // 2008
  void OpenContaining();     // 2036
  void ShowProperties();     // 2006
  void GoToTyped();          // 1025
  void Browse();             // 1008
  // A double click on a row (folders open; files add a task with DOUADD).
  void ActivateRow(QTreeWidgetItem* row);
  // Files dropped from the file browser.
  void DropUrls(const QList<QUrl>& urls);
  // Rows dragged from the other pane.
  void DropRows(const std::vector<hadlex::FileItem>& items, QObject* source);

 signals:
  void activated();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  struct Jobs;
  void OnTaskNotice(int code);
  void Command(int id);

  UiContext& ctx_;
  const bool local_;
  std::function<CFileWnd*()> peer_;
  SiteEndpoint endpoint_;
  bool connected_ = false;
  std::string folder_;
  QLineEdit* path_ = nullptr;
  QPushButton* browse_ = nullptr;
  QPushButton* go_ = nullptr;
  CFileListCtrl* list_ = nullptr;
  std::shared_ptr<Jobs> jobs_;
};

}  // namespace hadlex::ui
