// The options dialog over the test's own "Setting.ini".
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <cstdlib>

#include "dialog_boxes.h"
#include "platform/data_dir.h"
#include "setting_dlg.h"
#include "test_gateway.h"

namespace hadlex::ui::testing {
namespace {

// Drives the options dialog through its real widgets and compares the outcome with the live
// ctx->settings, the saved settings file and what a dialog shows. The fixture resets the settings
// to their defaults for each test; a test then fetches controls with Get, changes them, clicks a
// button and reads values back with Stored or ReadIni. A message box opens and is answered inside
// click(), so its answers have to be prepared before the click. Connection tests finish later,
// through the event loop, so those tests pump events until the outcome shows.
QString U8(const char* t) { return QString::fromUtf8(t); }

class SettingDlgTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The settings are process-wide: start each test from the defaults.
    ClientSettings fresh;
    // The file path is carried over from the context that UiTest::SetUp has just built; the
    // assignment below would otherwise replace it with the default one.
    fresh.file = ctx->settings.file;
    ctx->settings = fresh;
    // The autostart entry is written below this folder, so the tests neither create nor remove one
    // in the user's own configuration.
    setenv("XDG_CONFIG_HOME", (dir.Path() / "config").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    UiTest::TearDown();
  }

  // EXPECT_NE records a failure without stopping the test, and null is still returned; the
  // streamed id tells which control was not found.
  template <typename T>
  T* Get(CSettingDlg& d, int id) {
    T* w = Find<T>(&d, id);
    EXPECT_NE(w, nullptr) << id;
    return w;
  }
  // -99 matches no value the tests expect, so falling back to it cannot pass for a stored 0 or 1.
  int Stored(const char* key) { return ReadIniInt(key, "VALUE", {}, -99); }
  // The folder is new for each test, so the file is there only once something has saved it.
  bool SettingFileExists() { return std::filesystem::exists(dir / "Setting.ini"); }
};

// Each case breaks one field and keeps the other valid, so the message tells which check refused
// it. 32 lies just above the highest accepted day count, 31, and 256 just above the highest
// address part; an empty address and one with a part written 000 are refused too.
TEST_F(SettingDlgTest, RefusedValuesKeepTheDialogOpenAndSaveNothing) {
  struct Case {
    const char *days, *address, *message;
  } cases[] = {
      {"32", "192.168.0.9", kMsgLogDaysRange},  {"-1", "192.168.0.9", kMsgLogDaysRange},
      {"abc", "192.168.0.9", kMsgLogDaysRange}, {"5", "10.0.0.256", kMsgBadGatewayAddress},
      {"5", "", kMsgBadGatewayAddress},         {"5", "192.168.000.2", kMsgBadGatewayAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.days) + "/" + c.address);
    CSettingDlg dlg(*ctx);
    dlg.show();
    // A valid change beside the bad field. The day count 5 equals the default, so in the address
    // cases it is the slider that would reveal settings stored before all checks had passed.
    Get<QSlider>(dlg, CSettingDlg::kIdTaskCount)->setValue(3);
    Get<QLineEdit>(dlg, CSettingDlg::kIdLogDays)->setText(c.days);
    Get<QLineEdit>(dlg, CSettingDlg::kIdGatewayAddress)->setText(c.address);
    auto boxes = AnswerBoxes({QMessageBox::Ok});
    Get<QPushButton>(dlg, CSettingDlg::kIdOk)->click();
    EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleWarning, c.message)}));
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(ctx->settings.maxTasks, 1);
    EXPECT_EQ(ctx->settings.maxLogDays, 5);
    EXPECT_FALSE(SettingFileExists());
  }
}

// The first dialog lives in a block of its own, so it is gone before the file is read and before a
// second dialog is built from the saved settings.
TEST_F(SettingDlgTest, OkStoresEveryControlSavesAndAppliesStartWithSystem) {
  {
    CSettingDlg dlg(*ctx);
    EXPECT_EQ(dlg.windowTitle(), U8("选项"));
    EXPECT_EQ(Get<QComboBox>(dlg, CSettingDlg::kIdAfterAll)->itemText(2), U8("关闭计算机"));
    dlg.show();
    Get<QSlider>(dlg, CSettingDlg::kIdTaskCount)->setValue(3);
    Get<QComboBox>(dlg, CSettingDlg::kIdAfterAll)->setCurrentIndex(2);
    Get<QCheckBox>(dlg, CSettingDlg::kIdDoubleClickAdds)->setChecked(true);
    // The leading blank is accepted and not kept: the value is stored as 31 and the second dialog
    // shows "31".
    Get<QLineEdit>(dlg, CSettingDlg::kIdLogDays)->setText(" 31");
    Get<QCheckBox>(dlg, CSettingDlg::kIdShowWar)->setChecked(false);
    Get<QLineEdit>(dlg, CSettingDlg::kIdGatewayAddress)->setText("192.168.0.9");
    Get<QCheckBox>(dlg, CSettingDlg::kIdShowAccessed)->setChecked(true);
    Get<QCheckBox>(dlg, CSettingDlg::kIdStartWithSystem)->setChecked(true);
    Get<QCheckBox>(dlg, CSettingDlg::kIdSmartOverwrite)->setChecked(false);
    auto* hold = Get<QCheckBox>(dlg, CSettingDlg::kIdHoldUnverified);
    EXPECT_EQ(hold->text(), U8("没有网关验证时不传输"));
    EXPECT_FALSE(hold->isChecked());  // off unless asked for: files pass as before
    hold->setChecked(true);
    auto boxes = AnswerBoxes({QMessageBox::Ok});
    Get<QPushButton>(dlg, CSettingDlg::kIdOk)->click();
    // The task count went from the default 1 to 3, hence this one box; the dialog is still
    // accepted after it.
    EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleInfo, kMsgTaskCountRestart)}));
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
  }
  // The list stores its index, here 2, and check boxes store 1 when set and 0 when cleared.
  EXPECT_EQ(Stored("MAXTASKCOUNT"), 3);
  EXPECT_EQ(Stored("ACTION"), 2);
  EXPECT_EQ(Stored("DOUADD"), 1);
  EXPECT_EQ(Stored("MAXLOGDAYS"), 31);
  EXPECT_EQ(Stored("CHKWAR"), 0);
  EXPECT_EQ(Stored("LASTDATE"), 1);
  EXPECT_EQ(Stored("AUTORUN"), 1);
  EXPECT_EQ(Stored("COVER"), 0);
  EXPECT_EQ(Stored("HOLDUNVERIFIED"), 1);
  EXPECT_EQ(ReadIni("ZELIP", "VALUE"), "192.168.0.9");
  EXPECT_EQ(ctx->settings.GatewayAddress(), "192.168.0.9");
  EXPECT_TRUE(std::filesystem::exists(dir / "config/autostart/Hadlex.desktop"));

  // Shown again as saved; an OK without a new task count shows no box and
  // turning start-with-system off removes the entry.
  CSettingDlg again(*ctx);
  again.show();
  EXPECT_EQ(Get<QSlider>(again, CSettingDlg::kIdTaskCount)->value(), 3);
  EXPECT_EQ(Get<QLineEdit>(again, CSettingDlg::kIdLogDays)->text(), "31");
  Get<QCheckBox>(again, CSettingDlg::kIdStartWithSystem)->setChecked(false);
  // No answers are prepared because no box is expected: the slider still stands at the stored 3.
  BoxAnswerer none({}, true);
  Get<QPushButton>(again, CSettingDlg::kIdOk)->click();
  EXPECT_TRUE(none.seen.isEmpty());
  EXPECT_EQ(again.result(), QDialog::Accepted);
  EXPECT_FALSE(std::filesystem::exists(dir / "config/autostart/Hadlex.desktop"));
}

// The slider cannot show 0 or 9 and stands at 1 for both. Comparing a stored 9 with the shown 1
// would look like a change and open the restart box, though the user moved nothing. OK still
// writes the 1, so the file is back in range.
TEST_F(SettingDlgTest, AStoredTaskCountOutOfRangeLeftAloneAsksForNoRestart) {
  for (int stored : {0, 9}) {
    SCOPED_TRACE(stored);
    ctx->settings.maxTasks = stored;
    // An empty address is refused, so OK needs a valid one to get as far as the task count.
    ctx->settings.SetGatewayAddress("192.168.0.9");
    CSettingDlg dlg(*ctx);
    dlg.show();
    EXPECT_EQ(Get<QSlider>(dlg, CSettingDlg::kIdTaskCount)->value(), 1);
    BoxAnswerer none({}, true);
    Get<QPushButton>(dlg, CSettingDlg::kIdOk)->click();
    EXPECT_TRUE(none.seen.isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(Stored("MAXTASKCOUNT"), 1);
  }
}

// Starts from values that differ from the defaults, so both answers leave a visible trace: after
// No the slider stays at 4, after Yes it goes to 1. The double-click choice is exempt and keeps
// its 1.
TEST_F(SettingDlgTest, ResetAsksThenRestoresTheDefaultsButDoubleClick) {
  ctx->settings.maxTasks = 4;
  ctx->settings.doubleClickAdds = 1;
  ctx->settings.showErr = 0;
  ctx->settings.SetGatewayAddress("192.168.0.9");
  CSettingDlg dlg(*ctx);
  auto boxes = AnswerBoxes({QMessageBox::No});
  Get<QPushButton>(dlg, CSettingDlg::kIdReset)->click();
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleConfirm, kMsgResetConfirm)}));
  EXPECT_EQ(Get<QSlider>(dlg, CSettingDlg::kIdTaskCount)->value(), 4);

  boxes = AnswerBoxes({QMessageBox::Yes});
  Get<QPushButton>(dlg, CSettingDlg::kIdReset)->click();
  EXPECT_EQ(Get<QSlider>(dlg, CSettingDlg::kIdTaskCount)->value(), 1);
  EXPECT_TRUE(Get<QCheckBox>(dlg, CSettingDlg::kIdShowErr)->isChecked());
  EXPECT_TRUE(Get<QLineEdit>(dlg, CSettingDlg::kIdGatewayAddress)->text().isEmpty());
  EXPECT_TRUE(Get<QCheckBox>(dlg, CSettingDlg::kIdDoubleClickAdds)->isChecked());
  // OK was never clicked here, so it is the confirmed reset itself that saves.
  EXPECT_EQ(Stored("MAXTASKCOUNT"), 1);
  EXPECT_EQ(Stored("DOUADD"), 1);
}

TEST_F(SettingDlgTest, ConnectionTestShowsItsProgressAndResult) {
  hadlex::test::TestGateway gateway;
  CSettingDlg dlg(*ctx);
  dlg.SetTestPort(gateway.Port());
  auto* address = Get<QLineEdit>(dlg, CSettingDlg::kIdGatewayAddress);
  auto* test = Get<QPushButton>(dlg, CSettingDlg::kIdGatewayTest);
  auto* status = Get<QLabel>(dlg, CSettingDlg::kIdGatewayStatus);

  address->setText("127.0.0.256");
  auto boxes = AnswerBoxes({QMessageBox::Ok});
  // A malformed address is refused before a test starts, so the button stays enabled.
  test->click();
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleWarning, kMsgBadGatewayAddress)}));
  EXPECT_TRUE(test->isEnabled());

  address->setText("127.0.0.1");
  test->click();
  // Read before any events are pumped: the click only starts the test, and the button stays
  // disabled until the result is in.
  EXPECT_EQ(status->text(), U8("正在检测..."));
  EXPECT_FALSE(test->isEnabled());
  ASSERT_TRUE(PumpUntil([&] { return test->isEnabled(); }));
  EXPECT_EQ(status->text(), U8("连接成功!"));
  // One request in all: the refused address sent nothing.
  EXPECT_EQ(gateway.Count(CMD_TERMINAL_CON), 1);

  gateway.Stop();  // nothing listens on the port any more
  test->click();
  ASSERT_TRUE(PumpUntil([&] { return test->isEnabled(); }, std::chrono::seconds(10)));
  EXPECT_EQ(status->text(), U8("连接失败!"));
}

TEST_F(SettingDlgTest, ClosingTheDialogDuringATestLeavesTheHeartbeatSafe) {
  // A gateway that never answers: the beat waits out its receive time-out.
  hadlex::test::TestGateway gateway([](const TerminalFrame&) { return std::optional<std::string>(); });
  std::vector<int> mainNotices;
  QObject::connect(&ctx->sink, &QtNoticeSink::gatewayNotice, [&](int code) { mainNotices.push_back(code); });
  {
    CSettingDlg dlg(*ctx);
    dlg.SetTestPort(gateway.Port());
    Get<QLineEdit>(dlg, CSettingDlg::kIdGatewayAddress)->setText("127.0.0.1");
    Get<QPushButton>(dlg, CSettingDlg::kIdGatewayTest)->click();
    // Waits until the request has arrived, so that leaving the block destroys the dialog in the
    // middle of the beat and not before it.
    ASSERT_TRUE(PumpUntil([&] { return gateway.Count(CMD_TERMINAL_CON) == 1; }));
  }
  // The beat ends after the dialog: its notice still reaches the main window.
  ASSERT_TRUE(PumpUntil([&] { return !mainNotices.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(mainNotices.front(), kNoticeGatewayLost);
}

TEST_F(SettingDlgTest, AdaptersAreListedAndTheChoiceBecomesTheLocalAddress) {
  // The source must be replaced before InitLocalAddress and before the dialog is built, since both
  // work from the adapter list.
  ctx->gateway->SetAdapterSource([] {
    return std::vector<AdapterAddress>{{"eth0", "192.168.1.20", {192, 168, 1, 20}},
                                       {"wlan0", "10.0.0.5", {10, 0, 0, 5}}};
  });
  ctx->gateway->InitLocalAddress();
  ctx->settings.SetGatewayAddress("192.168.1.1");
  CSettingDlg dlg(*ctx);
  QString opened;
  // Records the folder in place of opening it on the desktop.
  dlg.openFolder = [&](const QString& folder) { opened = folder; };
  Get<QPushButton>(dlg, CSettingDlg::kIdOpenLogFolder)->click();
  EXPECT_EQ(opened.toStdString(), LogFolder().string());

  auto* adapters = Get<QComboBox>(dlg, CSettingDlg::kIdAdapter);
  ASSERT_EQ(adapters->count(), 2);
  EXPECT_EQ(adapters->itemText(0), "eth0-[192.168.1.20]");
  EXPECT_EQ(adapters->currentIndex(), 0);
  adapters->setCurrentIndex(1);
  BoxAnswerer none({}, true);
  Get<QPushButton>(dlg, CSettingDlg::kIdOk)->click();
  EXPECT_TRUE(none.seen.isEmpty());
  EXPECT_EQ(ctx->gateway->LocalAddress(), "10.0.0.5");
  EXPECT_EQ(ReadIni("LOCALIP", "VALUE"), "10.0.0.5");
}

// A machine with one adapter: the dialog shows it as chosen, so OK must store
// it even though the list was never touched; at start-up with nothing stored
// the only adapter is taken without the dialog.
TEST_F(SettingDlgTest, TheOnlyAdapterIsTheChosenOne) {
  ctx->gateway->SetAdapterSource(
      [] { return std::vector<AdapterAddress>{{"eth0", "192.168.1.20", {192, 168, 1, 20}}}; });
  ctx->settings.localAddress.clear();
  // With one adapter and nothing stored, this fills the settings as well as the gateway's own
  // address.
  ctx->gateway->InitLocalAddress();
  EXPECT_EQ(ctx->settings.localAddress, "192.168.1.20");
  EXPECT_EQ(ctx->gateway->LocalAddress(), "192.168.1.20");

  ctx->settings.localAddress.clear();  // as an older settings file leaves it
  ctx->settings.SetGatewayAddress("192.168.1.1");
  CSettingDlg dlg(*ctx);
  dlg.show();
  EXPECT_EQ(Get<QComboBox>(dlg, CSettingDlg::kIdAdapter)->currentIndex(), 0);
  BoxAnswerer none({}, true);
  Get<QPushButton>(dlg, CSettingDlg::kIdOk)->click();
  EXPECT_TRUE(none.seen.isEmpty());
  EXPECT_EQ(ctx->settings.localAddress, "192.168.1.20");
  EXPECT_EQ(ReadIni("LOCALIP", "VALUE"), "192.168.1.20");
}

}  // namespace
}  // namespace hadlex::ui::testing
