// The quick-connect bar across the top of the main window: icon buttons for
// the common commands, the progress bar and the connect row.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>
#include <thread>

#include "site_list.h"
#include "ui_context.h"

class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace hadlex::ui {

// Command ids of the bar's controls.
namespace tool_id {
inline constexpr int kSiteCombo = 1001;
inline constexpr int kAddress = 1009;
inline constexpr int kUser = 1020;
inline constexpr int kPassword = 1026;
inline constexpr int kConnect = 1044;
inline constexpr int kNewTab = 1056;
inline constexpr int kCloseTab = 1061;
inline constexpr int kAddTask = 1064;
inline constexpr int kDeleteTask = 1065;
inline constexpr int kStartTask = 1066;
inline constexpr int kDeleteFile = 1067;
inline constexpr int kPauseTask = 1068;
inline constexpr int kRename = 1069;
inline constexpr int kNewFolder = 1070;
inline constexpr int kSettings = 1071;
inline constexpr int kExit = 1072;
inline constexpr int kToggleBar = 1073;
inline constexpr int kProgress = 1100;
}  // namespace tool_id

inline constexpr const char* kConnectText = "连接(&Enter)";
inline constexpr const char* kConnectingText = "连接中...";
inline constexpr const char* kMsgNoLocalAdapter = "请在[选项]-[设置]中选择本机通迅使用的网卡!";
inline constexpr const char* kMsgSiteInRemoteTab = "该站点已在远程窗口中，请断开后再试!";
inline constexpr const char* kMsgConnectFailed = "连接远程主机发生错误,%s";

class CToolWnd : public QWidget {
  Q_OBJECT
 public:
  // Makes the share connection: 1 connected, else 0 with `error` set to the
  // platform's error text. Runs on the connect thread.
  using Connector = std::function<int(const std::string& server, const std::string& user,
                                      const std::string& password, std::string& error)>;

  explicit CToolWnd(UiContext& ctx, QWidget* parent = nullptr);
  ~CToolWnd() override;  // waits for a connection under way

  // Tells whether a remote tab already shows a host (set by the view).
  void SetHostShown(std::function<bool(const std::string& host)> shown);
  void SetConnector(Connector connector);

  // The connect row filled from a site; Connect() then connects to it.
  void FillFromSite(const SiteRecord& site);
  // Start-up: the row filled from the site connected at the last exit.
  void FillFromLast();
  // Site names of the combo, refreshed from the site list.
  void RefreshSites();
  // The connect button: checks, then connects on a thread of its own.
  void Connect();
  bool Connecting() const { return connecting_; }
  // The bar's progress shows the whole queue (percent of its bytes) while
  // no connect is under way; -1 empties it.
  void ShowQueueProgress(int percent);
  QProgressBar* Progress() const { return progress_; }
  // The connect row (hidden while HIDEFASTCONN is set); the icons stay.
  void SetConnectRowVisible(bool visible);

 signals:
  // A bar button was pressed (its id); the view and the frame act on it.
  void command(int id);
  // The connection to a site was made; the view opens it in a remote tab.
  void connected(hadlex::SiteRecord site);

 private:
  void ChooseSite(int index);
  void Finish(bool ok, const SiteRecord& site, const std::string& error);

  UiContext& ctx_;
  std::function<bool(const std::string&)> hostShown_;
  Connector connector_;
  QWidget* connectRow_ = nullptr;
  QComboBox* sites_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* connect_ = nullptr;
  QProgressBar* progress_ = nullptr;
  bool connecting_ = false;
  std::thread worker_;
};

}  // namespace hadlex::ui
