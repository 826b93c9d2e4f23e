// The site manager: add, modify and delete the remote sites, or hand one
// to the quick-connect bar.
#pragma once

#include <QDialog>
#include <vector>

#include "site_list.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace hadlex::ui {

class UiContext;

class CSiteDlg : public QDialog {
  Q_OBJECT
 public:
  enum : int {
    kIdSiteList = 1021,
    kIdName = 1003,
    kIdAddress = 1012,
    kIdPort = 1027,
    kIdUser = 1035,
    kIdPassword = 1041,
    kIdAdd = 1054,
    kIdModify = 1050,
    kIdDelete = 1047,
    kIdQuickConnect = 1060,
    kIdQuit = 1,
  };

  explicit CSiteDlg(UiContext& ctx, QWidget* parent = nullptr);

 signals:
  // Notice 1040: connect to this site from the quick-connect bar.
  void quickConnect(hadlex::SiteRecord site);

 private slots:
  void OnAdd();
  void OnModify();
  void OnDelete();
  void OnQuickConnect();
  void OnSelectionChanged();

 private:
  void FillList();
  std::vector<int> Selected() const;  // rows, ascending
  SiteRecord Entered() const;
  void Warn(const char* text);

  UiContext& ctx_;
  QListWidget* list_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* port_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* quick_ = nullptr;
};

}  // namespace hadlex::ui
