// The options dialog: tasks, log, gateway and the other settings.
#pragma once

#include <QDialog>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;

namespace hadlex {
class CGatewayClient;
}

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
    kIdReset = 1010,
    kIdOk = 1,
    kIdCancel = 2,
  };

  explicit CSettingDlg(UiContext& ctx, QWidget* parent = nullptr);
  ~CSettingDlg() override;

  void accept() override;

 private slots:
  void OnReset();
  void OnOpenLogFolder();
  void OnGatewayTest();

 private:
  void LoadControls();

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
  QLabel* gatewayStatus_ = nullptr;
  QComboBox* adapter_ = nullptr;
  QCheckBox* showCreated_ = nullptr;
  QCheckBox* showModified_ = nullptr;
  QCheckBox* showAccessed_ = nullptr;
  QCheckBox* startWithSystem_ = nullptr;
  QCheckBox* smartOverwrite_ = nullptr;
  // The connection test's own heartbeat and the sink it reports through.
  std::unique_ptr<QtNoticeSink> testSink_;
  std::unique_ptr<CGatewayClient> testClient_;
};

}  // namespace hadlex::ui
