// The options dialog: tasks, log, gateway and the other settings.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

namespace hadlex::ui {

class QtNoticeSink;
class UiContext;

class CSettingDlg : public QDialog {
  Q_OBJECT
 public:
  enum : int {
    kIdTaskCount = 1080,
    kIdAfterAll = 1079,
    kIdDoubleClickAdds = 1088,
    kIdAutoStart = 1040,
    kIdLogDays = 1034,
    kIdOpenLogFolder = 1028,
    kIdShowLog = 1081,
    kIdShowWar = 1082,
    kIdShowErr = 1083,
    kIdShowSys = 1084,
    kIdGatewayAddress = 33000,
    kIdGatewayTest = 33002,
    kIdGatewayStatus = 32523,
    kIdAdapter = 33003,
    kIdShowCreated = 1085,
    kIdShowModified = 1086,
    kIdShowAccessed = 1087,
    kIdStartWithSystem = 1046,
    kIdSmartOverwrite = 1052,
    kIdHoldUnverified = 1053,
    kIdReset = 1010,
    kIdOk = 1,
    kIdCancel = 2,
  };

  explicit CSettingDlg(UiContext& ctx, QWidget* parent = nullptr);
  ~CSettingDlg() override;

  // OK: checks, stores and saves; stays open when a value is refused.
  void accept() override;

  // The command server port the connection test uses (tests move it).
  void SetTestPort(int port) { testPort_ = port; }
  // Shows a folder to the user; tests replace it.
  std::function<void(const QString& folder)> openFolder;

 private slots:
  void OnReset();
  void OnOpenLogFolder();
  void OnGatewayTest();
  void OnTestNotice(int code);

 private:
  class HeartbeatRelay;

  void LoadControls();
  void StoreControls();

  UiContext& ctx_;
  QSlider* taskCount_ = nullptr;
  QComboBox* afterAll_ = nullptr;
  QCheckBox* doubleClickAdds_ = nullptr;
  QCheckBox* autoStart_ = nullptr;
  QLineEdit* logDays_ = nullptr;
  QCheckBox* showLog_ = nullptr;
  QCheckBox* showWar_ = nullptr;
  QCheckBox* showErr_ = nullptr;
  QCheckBox* showSys_ = nullptr;
  QLineEdit* gatewayAddress_ = nullptr;
  QPushButton* gatewayTest_ = nullptr;
  QLabel* gatewayStatus_ = nullptr;
  QComboBox* adapter_ = nullptr;
  QCheckBox* showCreated_ = nullptr;
  QCheckBox* showModified_ = nullptr;
  QCheckBox* showAccessed_ = nullptr;
  QCheckBox* startWithSystem_ = nullptr;
  QCheckBox* smartOverwrite_ = nullptr;
  QCheckBox* holdUnverified_ = nullptr;
  int shownAdapter_ = -1;  // the adapter selected when the controls were filled
  int testPort_;
  // The connection test reports through the dialog's own sink; the relay
  // handed to the heartbeat thread outlives the dialog and is cut off first.
  std::unique_ptr<QtNoticeSink> testSink_;
  std::shared_ptr<HeartbeatRelay> relay_;
};

}  // namespace hadlex::ui
