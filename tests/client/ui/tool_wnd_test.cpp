// The quick-connect bar: its controls, the checks before a connection, the
// connection on its own thread and the site combo.
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <future>
#include <mutex>

#include "dialog_boxes.h"
#include "client_settings.h"
#include "tool_wnd.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

// These tests work the quick-connect bar through its controls, found by number, with a connector
// function in place of a real connection. Pressing connect first runs the checks on adapter,
// address and hosts already shown; only then is the connector called, on another thread. Success
// arrives as the connected signal, collected in opened, and failure as a message box and a log
// line. Since results come back through the event loop, the tests pump events after a click. The
// mutex mu guards calls, which the connector fills while the test may read it.
QString U(const char* s) { return QString::fromUtf8(s); }

class ToolTest : public UiTest {
 protected:
  void SetUp() override {
    // Settings are put back to their defaults before the context is built, so values left by an
    // earlier test do not carry over.
    Settings() = ClientSettings{};
    UiTest::SetUp();
    // An empty local address would stop each connect at the adapter hint, before the connector is
    // reached.
    ctx->settings.localAddress = "192.168.0.9";
    bar = std::make_unique<CToolWnd>(*ctx);
    // Records its arguments and then reports failWith: an empty text returns 1 for success, any
    // other text returns 0 and is passed back as the error. A test sets failWith before it presses
    // connect.
    bar->SetConnector([this](const std::string& server, const std::string& user,
                             const std::string& password, std::string& error) {
      std::lock_guard g(mu);
      calls.push_back(server + "|" + user + "|" + password);
      error = failWith;
      return failWith.empty() ? 1 : 0;
    });
    QObject::connect(bar.get(), &CToolWnd::connected, [this](const SiteRecord& s) { opened.push_back(s); });
  }
  void TearDown() override {
    bar.reset();
    UiTest::TearDown();
  }
  template <class T>
  T* Control(int id) {
    // Controls carry their number in the object name, for example "id1044". The result is null if
    // the number is unknown or the widget is not a T.
    return bar->findChild<T*>(QStringLiteral("id%1").arg(id));
  }
  // Omitted arguments empty the user and password fields, so nothing remains from an earlier case.
  void Type(const char* address, const char* user = "", const char* password = "") {
    Control<QLineEdit>(tool_id::kAddress)->setText(U(address));
    Control<QLineEdit>(tool_id::kUser)->setText(U(user));
    Control<QLineEdit>(tool_id::kPassword)->setText(U(password));
  }
  // Presses "连接" and returns the box it shows ("title|text"), or "" for none.
  QString ConnectAndReadBox() {
    // The answerer must exist before the click, because a refusal may open its box at once.
    BoxAnswerer boxes({QMessageBox::Ok});
    Control<QPushButton>(tool_id::kConnect)->click();
    // Waits for either outcome, and a timeout also ends in "". opened is not cleared here, so
    // after one success in the same test a later call would stop waiting immediately.
    PumpUntil([&] { return !boxes.seen.isEmpty() || !opened.empty(); }, std::chrono::seconds(2));
    return boxes.First();
  }
  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so the caller can compare it while the connector thread
    // is still running.
    std::lock_guard g(mu);
    return calls;
  }

  std::unique_ptr<CToolWnd> bar;
  std::mutex mu;
  std::vector<std::string> calls;
  std::string failWith;
  std::vector<SiteRecord> opened;
};

TEST_F(ToolTest, ButtonsAndConnectRowCarryTheirIdsAndTexts) {
  const std::pair<int, const char*> tips[] = {
      {1056, "新建标签"}, {1061, "删除标签"}, {1064, "添加任务"}, {1065, "删除任务"},
      {1066, "开始"},     {1068, "暂停"},     {1067, "删除文件/文件夹"}, {1070, "创建目录"},
      {1069, "重命名"},   {1071, "设置"},     {1073, "显示或隐藏快速连接"}, {1072, "退出"},
  };
  std::vector<int> pressed;
  QObject::connect(bar.get(), &CToolWnd::command, [&](int id) { pressed.push_back(id); });
  std::vector<int> expected;
  // Each button is clicked in table order, and the command signal must deliver the same ids in the
  // same order, with no extra or missing one.
  for (const auto& [id, tip] : tips) {
    auto* b = Control<QToolButton>(id);
    ASSERT_NE(b, nullptr) << id;
    EXPECT_EQ(b->toolTip(), U(tip)) << id;
    EXPECT_FALSE(b->icon().isNull()) << id;
    b->click();
    expected.push_back(id);
  }
  EXPECT_EQ(pressed, expected);

  EXPECT_NE(Control<QProgressBar>(1100), nullptr);
  EXPECT_NE(Control<QComboBox>(1001), nullptr);
  for (int id : {1009, 1020, 1026}) EXPECT_NE(Control<QLineEdit>(id), nullptr) << id;
  EXPECT_EQ(Control<QLineEdit>(1026)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Control<QPushButton>(1044)->text(), U("连接(&Enter)"));
  // A child of a hidden window is never visible, so without show() the checks below would pass for
  // any control.
  bar->show();
  for (const char* hidden : {"port", "anonymous", "ftp", "smb"}) {
    QWidget* w = bar->findChild<QWidget*>(hidden);
    ASSERT_NE(w, nullptr) << hidden;
    EXPECT_FALSE(w->isVisible()) << hidden;
  }
}

TEST_F(ToolTest, ConnectRefusesWithoutAdapterOrWithABadAddress) {
  struct Case {
    const char* localAddress;
    const char* typed;
    const char* box;
  };
  // The first case has a good address and no adapter; the others have an adapter and a bad
  // address. Zero padding, an octet of 256, a host name and an empty field all get the same
  // warning.
  const Case cases[] = {
      {"", "192.168.0.2", "提示|请在[选项]-[设置]中选择本机通迅使用的网卡!"},
      {"192.168.0.9", "192.168.000.2", "警告|非法的IP地址，请输入类似于[192.168.0.2]的合法IP地址。"},
      {"192.168.0.9", "10.0.0.256", "警告|非法的IP地址，请输入类似于[192.168.0.2]的合法IP地址。"},
      {"192.168.0.9", "fileserver", "警告|非法的IP地址，请输入类似于[192.168.0.2]的合法IP地址。"},
      {"192.168.0.9", "", "警告|非法的IP地址，请输入类似于[192.168.0.2]的合法IP地址。"},
  };
  for (const Case& c : cases) {
    ctx->settings.localAddress = c.localAddress;
    Type(c.typed);
    EXPECT_EQ(ConnectAndReadBox(), U(c.box)) << c.typed;
  }
  // The checks come before the connector, so none of the five cases may have reached it.
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(ToolTest, ConnectRefusesAHostAlreadyInARemoteTab) {
  // The bar asks this function whether a host is already open; answering true for the typed
  // address triggers the refusal.
  bar->SetHostShown([](const std::string& host) { return host == "192.168.0.2"; });
  Type("192.168.0.2");
  EXPECT_EQ(ConnectAndReadBox(), U("提示|该站点已在远程窗口中，请断开后再试!"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ToolTest, ConnectRunsOnItsOwnThreadAndHandsTheSiteOver) {
  // The promise keeps the connector waiting until the test has looked at the button. A shared
  // future is used because it can be copied into the lambda.
  std::promise<void> release;
  auto released = release.get_future().share();
  bar->SetConnector([&, released](const std::string& server, const std::string& user,
                                  const std::string& password, std::string&) {
    // The wait comes before the lock, so mu stays free while the connector is held up.
    released.wait();
    std::lock_guard g(mu);
    calls.push_back(server + "|" + user + "|" + password);
    return 1;
  });
  Type("192.168.0.2", "editor", "s3cret");
  auto* button = Control<QPushButton>(tool_id::kConnect);
  // If the connector ran on this thread, click() would never return, since release is only set
  // further down.
  button->click();
  // The window stays live while the connection is made.
  Pump(std::chrono::milliseconds(50));
  EXPECT_EQ(button->text(), U("连接中..."));
  EXPECT_FALSE(button->isEnabled());
  release.set_value();
  ASSERT_TRUE(PumpUntil([&] { return !opened.empty(); }));
  // The connector gets the address with two leading backslashes, as a server name, while the site
  // handed over keeps the plain address.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"\\\\192.168.0.2|editor|s3cret"}));
  EXPECT_EQ(opened[0].host, "192.168.0.2");
  EXPECT_EQ(opened[0].user, "editor");
  EXPECT_EQ(opened[0].password, "s3cret");
  EXPECT_EQ(opened[0].siteType, kSiteTypeSmb);
  EXPECT_EQ(button->text(), U("连接(&Enter)"));
  EXPECT_TRUE(button->isEnabled());
}

TEST_F(ToolTest, FailedConnectShowsAndLogsThePlatformError) {
  std::vector<LogEntry> logged;
  QObject::connect(&ctx->sink, &QtNoticeSink::logEntry, [&](const LogEntry& e) { logged.push_back(e); });
  failWith = "Connection refused";
  Type("192.168.0.2");
  EXPECT_EQ(ConnectAndReadBox(), U("提示|连接远程主机发生错误,Connection refused"));
  // The log entry may come later than the box, so it is waited for separately.
  ASSERT_TRUE(PumpUntil([&] { return !logged.empty(); }));
  EXPECT_EQ(logged.back().text, "[ERR]连接远程主机发生错误,Connection refused");
  EXPECT_EQ(logged.back().level, kLevelErr);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(Control<QPushButton>(tool_id::kConnect)->text(), U("连接(&Enter)"));
}

TEST_F(ToolTest, SiteComboAndLastSiteFillTheRow) {
  auto site = [](const char* name, const char* host, const char* user, const char* password) {
    SiteRecord s;
    s.siteName = name;
    s.host = host;
    s.user = user;
    s.password = password;
    return s;
  };
  SiteRecord a = site("演播室", "10.1.1.5", "cut", "pw1");
  SiteRecord b = site("archive", "10.1.1.6", "", "");
  // A null result means the site was accepted.
  ASSERT_EQ(ctx->sites->AddSite(a), nullptr);
  ASSERT_EQ(ctx->sites->AddSite(b), nullptr);
  auto* combo = Control<QComboBox>(tool_id::kSiteCombo);
  ASSERT_TRUE(PumpUntil([&] { return combo->count() == 2; }));  // 1042 refreshes the names
  EXPECT_EQ(combo->itemText(0), U("演播室"));

  combo->setCurrentIndex(0);
  // Qt emits activated only for a user's choice, not for setCurrentIndex, so the test emits it by
  // hand.
  emit combo->activated(0);
  EXPECT_EQ(Control<QLineEdit>(tool_id::kAddress)->text(), U("10.1.1.5"));
  EXPECT_EQ(Control<QLineEdit>(tool_id::kUser)->text(), U("cut"));
  EXPECT_EQ(Control<QLineEdit>(tool_id::kPassword)->text(), U("pw1"));
  combo->setCurrentIndex(1);
  emit combo->activated(1);
  EXPECT_EQ(Control<QLineEdit>(tool_id::kAddress)->text(), U("10.1.1.6"));
  // This site has no user, so choosing it must clear the "cut" left by the previous one.
  EXPECT_EQ(Control<QLineEdit>(tool_id::kUser)->text(), U(""));

  ctx->settings.last = {"演播室", "10.1.1.9", "u9", "p9"};
  bar->FillFromLast();
  EXPECT_EQ(combo->currentText(), U("演播室"));
  EXPECT_EQ(Control<QLineEdit>(tool_id::kAddress)->text(), U("10.1.1.9"));
  EXPECT_EQ(Control<QLineEdit>(tool_id::kPassword)->text(), U("p9"));
}

}  // namespace
}  // namespace hadlex::ui::testing
