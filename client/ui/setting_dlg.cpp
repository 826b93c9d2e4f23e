/*
 * Builds the options dialog in code and moves values between its controls and the shared
 * ClientSettings. LoadControls fills the controls when the dialog is built and again after a
 * reset; OK runs accept, which checks the input, stores it, applies the adapter and saves. Until
 * then edits live in the controls alone, so Cancel drops them. The gateway test runs beside this:
 * OnGatewayTest starts a heartbeat, whose notices pass through a HeartbeatRelay and testSink_ to
 * OnTestNotice. ctx_ is kept as a reference and must outlive the dialog.
 */
#include "setting_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <mutex>

#include "client_settings.h"
#include "gateway_client.h"
#include "platform/data_dir.h"
#include "qt_notice_sink.h"
#include "ui_context.h"
#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

constexpr const char* kTesting = "正在检测...";
constexpr const char* kTestPassed = "连接成功!";
constexpr const char* kTestFailed = "连接失败!";
constexpr const char* kMsgSaveFailed = "设置文件无法保存，请检查数据目录是否可写!";

QString U8(const char* text) { return QString::fromUtf8(text); }

}  // namespace

// Hands the test heartbeat's notices to the dialog's sink while the dialog
// lives; the heartbeat thread keeps the relay itself alive.
class CSettingDlg::HeartbeatRelay : public NoticeSink {
 public:
  explicit HeartbeatRelay(NoticeSink* to) : to_(to) {}
  // The lock is held during the forwarded call, so a Detach from another thread waits until a
  // notice under way is done. The sink must not call Detach from inside this call, since one
  // thread can't lock a std::mutex twice.
  void GatewayNotice(int code) override {
    std::lock_guard g(mu_);
    if (to_) to_->GatewayNotice(code);
  }
  // Once this returns, to_ isn't used again and the sink may be destroyed; later notices are
  // dropped.
  void Detach() {
    std::lock_guard g(mu_);
    to_ = nullptr;
  }

 private:
  std::mutex mu_;
  NoticeSink* to_;
};

CSettingDlg::CSettingDlg(UiContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx), testPort_(kGatewayPort), testSink_(std::make_unique<QtNoticeSink>()) {
  setWindowTitle(U8("选项"));
  openFolder = [](const QString& folder) { QProcess::startDetached(QStringLiteral("xdg-open"), {folder}); };
  auto* layout = new QVBoxLayout(this);
  auto check = [this](int id, const char* text) {
    auto* c = new QCheckBox(U8(text), this);
    c->setObjectName(IdName(id));
    return c;
  };
  auto button = [this](int id, const char* text) {
    auto* b = new QPushButton(U8(text), this);
    b->setObjectName(IdName(id));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // the focused one instead of OK.
    b->setAutoDefault(false);
    return b;
  };

  // 任务
  auto* tasks = new QGroupBox(U8("任务"), this);
  auto* tg = new QGridLayout(tasks);
  tg->addWidget(new QLabel(U8("并发执行的任务数量:"), tasks), 0, 0);
  taskCount_ = new QSlider(Qt::Horizontal, tasks);
  taskCount_->setObjectName(IdName(kIdTaskCount));
  // The slider clamps what setValue gives it to 1 to 5, so StoreControls can't pick up a count
  // outside that range.
  taskCount_->setRange(1, 5);
  taskCount_->setPageStep(1);
  taskCount_->setTickPosition(QSlider::TicksBelow);
  taskCount_->setTickInterval(1);
  tg->addWidget(taskCount_, 0, 1);
  tg->addWidget(new QLabel(U8("(重启软件后生效)"), tasks), 0, 2);
  tg->addWidget(new QLabel(U8("所有任务完成后:"), tasks), 1, 0);
  afterAll_ = new QComboBox(tasks);
  afterAll_->setObjectName(IdName(kIdAfterAll));
  // The position in this list is the stored afterAll value: 0, 1 or 2. Reordering the items would
  // change the meaning of saved settings, and a fourth item needs the range check in LoadControls
  // widened.
  afterAll_->addItems({U8("无动作"), U8("退出软件"), U8("关闭计算机")});
  tg->addWidget(afterAll_, 1, 1, 1, 2);
  doubleClickAdds_ = check(kIdDoubleClickAdds, "双击文件添加到任务(&T)");
  autoStart_ = check(kIdAutoStart, "添加任务后自动开始执行(&S)");
  tg->addWidget(doubleClickAdds_, 2, 0, 1, 3);
  tg->addWidget(autoStart_, 3, 0, 1, 3);
  auto* note = new QLabel(U8("*注:任务并发数越多，对CPU的消耗越大，请根据您的计算机配置合理选择相应的并发数。"), tasks);
  note->setWordWrap(true);
  // A wrapped label gets no height of its own from the grid: give it room for
  // its lines at the narrowest width the dialog shows it.
  note->setMinimumHeight(note->heightForWidth(360));
  tg->addWidget(note, 4, 0, 1, 3);
  layout->addWidget(tasks);

  // 日志
  auto* logs = new QGroupBox(U8("日志"), this);
  auto* lg = new QGridLayout(logs);
  lg->addWidget(new QLabel(U8("日志最大保存天数:"), logs), 0, 0);
  logDays_ = new QLineEdit(logs);
  logDays_->setObjectName(IdName(kIdLogDays));
  lg->addWidget(logDays_, 0, 1);
  lg->addWidget(new QLabel(U8("天"), logs), 0, 2);
  auto* openLog = button(kIdOpenLogFolder, "打开日志所在文件夹(&O)");
  lg->addWidget(openLog, 0, 3);
  lg->addWidget(new QLabel(U8("默认日志显示类型:"), logs), 1, 0);
  auto* levels = new QHBoxLayout;
  showLog_ = check(kIdShowLog, "LOG");
  showWar_ = check(kIdShowWar, "WARNING");
  showErr_ = check(kIdShowErr, "ERROR");
  showSys_ = check(kIdShowSys, "SYSTEM");
  for (auto* c : {showLog_, showWar_, showErr_, showSys_}) levels->addWidget(c);
  lg->addLayout(levels, 1, 1, 1, 3);
  layout->addWidget(logs);

  // ZEL网关
  auto* gateway = new QGroupBox(U8("ZEL网关"), this);
  auto* gg = new QGridLayout(gateway);
  gg->addWidget(new QLabel(U8("ZEL网关IP址:"), gateway), 0, 0);
  gatewayAddress_ = new QLineEdit(gateway);
  gatewayAddress_->setObjectName(IdName(kIdGatewayAddress));
  gg->addWidget(gatewayAddress_, 0, 1);
  gatewayTest_ = button(kIdGatewayTest, "连通测试(&T)");
  gg->addWidget(gatewayTest_, 0, 2);
  gatewayStatus_ = new QLabel(gateway);
  gatewayStatus_->setObjectName(IdName(kIdGatewayStatus));
  gg->addWidget(gatewayStatus_, 0, 3);
  gg->addWidget(new QLabel(U8("选定本机使用的网卡:"), gateway), 1, 0);
  adapter_ = new QComboBox(gateway);
  adapter_->setObjectName(IdName(kIdAdapter));
  gg->addWidget(adapter_, 1, 1, 1, 3);
  layout->addWidget(gateway);

  // 其它
  auto* other = new QGroupBox(U8("其它"), this);
  auto* og = new QGridLayout(other);
  og->addWidget(new QLabel(U8("文件列表显示栏目:"), other), 0, 0);
  showCreated_ = check(kIdShowCreated, "创建日期");
  showModified_ = check(kIdShowModified, "修改日期");
  showAccessed_ = check(kIdShowAccessed, "最后访问日期");
  og->addWidget(showCreated_, 0, 1);
  og->addWidget(showModified_, 0, 2);
  og->addWidget(showAccessed_, 0, 3);
  startWithSystem_ = check(kIdStartWithSystem, "开机启动程序(&A)");
  smartOverwrite_ = check(kIdSmartOverwrite, "智能覆盖(&F)");
  holdUnverified_ = check(kIdHoldUnverified, "没有网关验证时不传输");
  og->addWidget(startWithSystem_, 1, 0);
  og->addWidget(smartOverwrite_, 1, 1);
  og->addWidget(holdUnverified_, 1, 2, 1, 2);
  layout->addWidget(other);

  auto* buttons = new QHBoxLayout;
  auto* reset = button(kIdReset, "重置所有的设置(&R)");
  auto* ok = button(kIdOk, "确定");
  ok->setDefault(true);
  auto* cancel = button(kIdCancel, "取消");
  buttons->addWidget(reset);
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  connect(reset, &QPushButton::clicked, this, &CSettingDlg::OnReset);
  connect(ok, &QPushButton::clicked, this, &CSettingDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(openLog, &QPushButton::clicked, this, &CSettingDlg::OnOpenLogFolder);
  connect(gatewayTest_, &QPushButton::clicked, this, &CSettingDlg::OnGatewayTest);
  // With Qt's default connection type, a signal emitted on another thread is queued to the
  // dialog's thread, so OnTestNotice can touch the widgets.
  connect(testSink_.get(), &QtNoticeSink::gatewayNotice, this, &CSettingDlg::OnTestNotice);
  LoadControls();
}

CSettingDlg::~CSettingDlg() {
  if (relay_) relay_->Detach();
}

void CSettingDlg::LoadControls() {
  const ClientSettings& s = ctx_.settings;
  taskCount_->setValue(s.TaskLimit());
  // A stored value outside 0 to 2, say 7, shows as the first entry, and OK then stores 0.
  afterAll_->setCurrentIndex(s.afterAll >= 0 && s.afterAll <= 2 ? s.afterAll : 0);
  doubleClickAdds_->setChecked(s.doubleClickAdds != 0);
  autoStart_->setChecked(s.autoStart != 0);
  logDays_->setText(QString::number(s.maxLogDays));
  showLog_->setChecked(s.showLog != 0);
  showWar_->setChecked(s.showWar != 0);
  showErr_->setChecked(s.showErr != 0);
  showSys_->setChecked(s.showSys != 0);
  gatewayAddress_->setText(QString::fromStdString(s.GatewayAddress()));
  // OnReset fills the controls a second time, so the old entries must go first.
  adapter_->clear();
  for (const auto& a : ctx_.gateway->Adapters())
    adapter_->addItem(QStringLiteral("%1-[%2]").arg(QString::fromStdString(a.description),
                                                    QString::fromStdString(a.address)));
  // No adapters gives -1, no selection. An index past the end falls back to the first: stored
  // index 3 with two adapters shows 0. accept compares with this value to see whether the user
  // picked another one.
  shownAdapter_ = adapter_->count() == 0 ? -1 : (s.adapterIndex < adapter_->count() ? s.adapterIndex : 0);
  adapter_->setCurrentIndex(shownAdapter_);
  showCreated_->setChecked(s.showCreated != 0);
  showModified_->setChecked(s.showModified != 0);
  showAccessed_->setChecked(s.showAccessed != 0);
  startWithSystem_->setChecked(s.startWithSystem != 0);
  smartOverwrite_->setChecked(s.smartOverwrite != 0);
  holdUnverified_->setChecked(s.holdUnverified != 0);
}

// Changes the settings in memory only. The log days and the adapter are left out: accept writes
// the days as the number it has checked and hands the adapter to the gateway.
void CSettingDlg::StoreControls() {
  ClientSettings& s = ctx_.settings;
  s.maxTasks = taskCount_->value();
  s.afterAll = afterAll_->currentIndex();
  s.doubleClickAdds = doubleClickAdds_->isChecked() ? 1 : 0;
  s.autoStart = autoStart_->isChecked() ? 1 : 0;
  s.showLog = showLog_->isChecked() ? 1 : 0;
  s.showWar = showWar_->isChecked() ? 1 : 0;
  s.showErr = showErr_->isChecked() ? 1 : 0;
  s.showSys = showSys_->isChecked() ? 1 : 0;
  s.SetGatewayAddress(gatewayAddress_->text().toStdString());
  s.showCreated = showCreated_->isChecked() ? 1 : 0;
  s.showModified = showModified_->isChecked() ? 1 : 0;
  s.showAccessed = showAccessed_->isChecked() ? 1 : 0;
  s.startWithSystem = startWithSystem_->isChecked() ? 1 : 0;
  s.smartOverwrite = smartOverwrite_->isChecked() ? 1 : 0;
  s.holdUnverified = holdUnverified_->isChecked() ? 1 : 0;
}

void CSettingDlg::accept() {
  bool numeric = false;
  // toInt reports failure through numeric, and text that is no number goes to the check as -1: " 7
  // " gives 7, "abc" gives -1.
  const int days = logDays_->text().trimmed().toInt(&numeric);
  // Both checks come first: a refused value leaves every setting as it was.
  if (const char* refused = CheckSettingsInput(numeric ? days : -1, gatewayAddress_->text().toStdString())) {
    AskBox(this, refused, kTitleWarning);
    return;
  }
  // Compared with the limit in force, as the slider showed it: a stored value
  // out of range that the user left alone is no change.
  const bool taskCountChanged = taskCount_->value() != ctx_.settings.TaskLimit();
  // taskCountChanged has to be worked out before this call, which overwrites maxTasks.
  StoreControls();
  ctx_.settings.maxLogDays = days;  // the checked number, spaces trimmed
  if (taskCountChanged) AskBox(this, kMsgTaskCountRestart, kTitleInfo);
  // The adapter shown is the one chosen, whether or not the user touched the
  // list: with a single adapter there is nothing else to pick.
  const int shown = adapter_->currentIndex();
  if (shown >= 0) {
    // The list is fetched afresh and may be shorter than when the controls were filled, so the
    // size test has to stand before adapters[shown]. Even with the selection unchanged, the
    // adapter is chosen again when the address at that position isn't the stored local address.
    const auto adapters = ctx_.gateway->Adapters();
    if (shown != shownAdapter_ || shown >= static_cast<int>(adapters.size()) ||
        adapters[shown].address != ctx_.settings.localAddress)
      ctx_.gateway->ChooseAdapter(shown);
    shownAdapter_ = shown;
  }
  // On failure the new values stay in memory and the dialog stays open, so OK can be tried again;
  // SetStartWithSystem is reached only after a successful save.
  if (!ctx_.settings.SaveSettings()) {
    AskBox(this, kMsgSaveFailed, kTitleWarning);
    return;
  }
  SetStartWithSystem(ctx_.settings.startWithSystem != 0);
  QDialog::accept();
}

// Takes effect without waiting for OK: Cancel afterwards doesn't bring the old settings back, and
// LoadControls also discards unsaved edits.
void CSettingDlg::OnReset() {
  if (AskBox(this, kMsgResetConfirm, kTitleConfirm, Buttons::YesNo) != Answer::Yes) return;
  ctx_.settings.ResetSettings();
  // What the dialog shows is what the file holds, whether or not OK follows.
  if (!ctx_.settings.SaveSettings()) AskBox(this, kMsgSaveFailed, kTitleWarning);
  LoadControls();
}

void CSettingDlg::OnOpenLogFolder() {
  // Calling an empty std::function throws, so with openFolder cleared the button does nothing.
  if (openFolder) openFolder(QString::fromStdString(LogFolder().string()));
}

// Tests the address as typed, without storing it. The button stays disabled until OnTestNotice
// gets a result, which keeps a second test from being started from the dialog meanwhile.
void CSettingDlg::OnGatewayTest() {
  const std::string address = gatewayAddress_->text().toStdString();
  if (!IsValidIPv4(address)) {
    AskBox(this, kMsgBadGatewayAddress, kTitleWarning);
    return;
  }
  gatewayTest_->setEnabled(false);
  gatewayStatus_->setText(U8(kTesting));
  // The previous test's heartbeat may still hold its relay; cutting it off keeps its late notices
  // from being taken as this test's result.
  if (relay_) relay_->Detach();
  relay_ = std::make_shared<HeartbeatRelay>(testSink_.get());
  ctx_.gateway->StartTestHeartbeat(address, testPort_, relay_);
}

void CSettingDlg::OnTestNotice(int code) {
  // Other codes leave the label and the disabled button as they are, so the test still counts as
  // running.
  if (code != kNoticeGatewayReachable && code != kNoticeGatewayLost) return;
  gatewayStatus_->setText(U8(code == kNoticeGatewayReachable ? kTestPassed : kTestFailed));
  gatewayTest_->setEnabled(true);
}

}  // namespace hadlex::ui
