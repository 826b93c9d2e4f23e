// The directory syncs: edit, start and close the jobs.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "site_endpoint.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace hadlex {
class SyncJob;
}

namespace hadlex::ui {

class UiContext;

class CDirWatcherDlg : public QDialog {
  Q_OBJECT
 public:
  enum : int {
    kIdJobList = 33012,
    kIdName = 33008,
    kIdLocal = 33000,
    kIdLocalBrowse = 33002,
    kIdRemote = 33009,
    kIdRemoteBrowse = 33003,
    kIdInterval = 33007,
    kIdXmlMode = 33017,
    kIdAutoDelete = 33015,
    kIdDeleteDays = 33016,
    kIdAdd = 1023,
    kIdModify = 33011,
    kIdDelete = 1024,
    kIdStartStop = 1025,
    kIdClose = 1026,
  };

  explicit CDirWatcherDlg(UiContext& ctx, QWidget* parent = nullptr);

  // Where the browse buttons get their folders; tests replace them. Empty
  // means cancelled.
  std::function<QString()> pickLocalFolder;
  // Accepted: the UNC folder and its site.
  std::function<bool(std::string& folder, SiteRecord& site)> pickRemoteFolder;

 private slots:
  void OnAdd();
  void OnModify();
  void OnDelete();
  void OnStartStop();
  void OnLocalBrowse();
  void OnRemoteBrowse();
  void OnSelectionChanged();

 private:
  void FillList();
  void ShowJob(int index);
  void UpdateStartText();
  // The single selected row, or -1 after showing the message of the case.
  int SelectedOne(const char* none, const char* many);
  // The job the controls describe; nullptr when acceptable, else the message.
  const char* ReadControls(SyncJob& job) const;
  // Before a new folder is chosen for a running job: asks to close it.
  bool CloseForFolderChange(const char* question);

  UiContext& ctx_;
  QListWidget* list_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* local_ = nullptr;
  QLineEdit* remote_ = nullptr;
  QComboBox* interval_ = nullptr;
  QCheckBox* xmlMode_ = nullptr;
  QCheckBox* autoDelete_ = nullptr;
  QLineEdit* deleteDays_ = nullptr;
  QPushButton* startStop_ = nullptr;
  SiteEndpoint site_;  // the remote folder's site, from the job shown or the browser
};

}  // namespace hadlex::ui
