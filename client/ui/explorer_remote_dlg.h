// Picking a folder on a remote site's share (used by the directory sync
// dialog). Connecting and listing run on threads of their own.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "site_list.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace hadlex::ui {

class UiContext;

class CExploerRemoteDlg : public QDialog {
  Q_OBJECT
 public:
  CExploerRemoteDlg(UiContext& ctx, QWidget* parent = nullptr);
  ~CExploerRemoteDlg() override;

  // The chosen folder, full UNC (\\host\share\dir).
  std::string Folder() const;
  SiteRecord Site() const;

  // Connects to site `index` of the site list and lists its shares.
  void ChooseHost(int index);
  // Lists the subfolders of a UNC folder ("\\host" alone: the shares).
  void ShowFolder(const std::string& unc);
  bool Busy() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FillHosts();
  void OnItemOpened(QListWidgetItem* item);
  void ShowRows(const std::string& folder, const std::vector<std::string>& names, bool ok,
                const std::string& error);

  UiContext& ctx_;
  QComboBox* hosts_ = nullptr;
  QLineEdit* chosen_ = nullptr;
  QListWidget* list_ = nullptr;
  SiteRecord site_;
  std::string folder_;
  struct Worker;
  std::shared_ptr<Worker> worker_;
};

}  // namespace hadlex::ui
