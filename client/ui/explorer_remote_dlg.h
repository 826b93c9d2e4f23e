// Picking a folder on a remote site's share (used by the directory sync
// dialog). Connecting and listing run on threads of their own.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "site_list.h"
#include "ui_jobs.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace hadlex::ui {

class UiContext;

inline constexpr const char* kMsgNoSites =
    "当前无可用主机，请在[站点]-[站点管理]中添加相应的远程站点信息。";
inline constexpr const char* kMsgCannotConnectSite = "无法连接到该站点!";

class CExploerRemoteDlg : public QDialog {
  Q_OBJECT
 public:
  CExploerRemoteDlg(UiContext& ctx, QWidget* parent = nullptr);
  ~CExploerRemoteDlg() override;

  // The chosen folder, full UNC (\\host\share\dir).
  std::string Folder() const { return folder_; }
  // The chosen site, its folder the chosen folder.
  SiteRecord Site() const;

  // Fills the host combo with the sites (the box when there are none).
  // False when there are none.
  bool FillHosts();
  // Connects to site `index` of the combo and lists its shares.
  void ChooseHost(int index);
  // Lists the subfolders of a UNC folder ("\\host" alone: the shares).
  void ShowFolder(const std::string& unc);
  // The folder listed now.
  std::string Shown() const { return shown_; }
  bool Busy() const { return jobs_->Busy(); }
  QListWidget* List() const { return list_; }

 private:
  void OnItemOpened(QListWidgetItem* item);
  void OnItemPicked(QListWidgetItem* item);
  void OnOk();
  void ShowRows(const std::string& folder, const std::vector<std::string>& names);

  UiContext& ctx_;
  QComboBox* hosts_ = nullptr;
  QLineEdit* chosen_ = nullptr;
  QListWidget* list_ = nullptr;
  std::vector<SiteRecord> sites_;  // the combo's sites
  SiteRecord site_;
  std::string shown_;
  std::string folder_;
  unsigned generation_ = 0;
  std::unique_ptr<UiJobs> jobs_;
};

}  // namespace hadlex::ui
