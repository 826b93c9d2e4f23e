// Quick connect against a real smbd in a network namespace: the bar's own
// share connection opens the host in a remote tab, and a host without a
// server is reported with the platform's error text.
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <unistd.h>

#include <algorithm>

#include "dialog_boxes.h"
#include "client_settings.h"
#include "file_wnd.h"
#include "hadlex_view.h"
#include "smbd_lab.h"
#include "tool_wnd.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

class QuickConnectSmbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespace";
    lab_.Up("uiq", 151);
  }
  static void TearDownTestSuite() { lab_.Down(); }
  static std::string Address(int host) { return lab_.Address(host); }

  void SetUp() override {
    ASSERT_TRUE(lab_.IsUp()) << "smbd did not come up";
    Settings() = ClientSettings{};
    UiContextOptions o;
    o.realShares = true;
    ctx = std::make_unique<UiContext>(dir.Path(), o);
    ctx->settings.localAddress = Address(1);
    view = std::make_unique<CHadlexView>(*ctx);
  }
  void TearDown() override {
    view.reset();
    ctx.reset();
  }
  void Type(const std::string& address, const char* user, const char* password) {
    view->Tool()->findChild<QLineEdit*>("id1009")->setText(QString::fromStdString(address));
    view->Tool()->findChild<QLineEdit*>("id1020")->setText(user);
    view->Tool()->findChild<QLineEdit*>("id1026")->setText(password);
  }

  static inline SmbdLab lab_;
  hadlex::test::TempDir dir;
  std::unique_ptr<UiContext> ctx;
  std::unique_ptr<CHadlexView> view;
};

TEST_F(QuickConnectSmbTest, ConnectOpensTheHostInTheRemoteTab) {
  BoxAnswerer boxes({}, true);
  Type(Address(2), "root", "secret1");
  view->Tool()->Connect();
  ASSERT_TRUE(PumpUntil([&] { return view->IsHostShown(Address(2)); }, std::chrono::seconds(20)))
      << boxes.seen.join("\n").toStdString();
  EXPECT_EQ(view->RemoteTabs()->tabText(0), QString::fromStdString("远程: " + Address(2)));
  EXPECT_EQ(view->CurrentRemotePane()->Folder(), "\\\\" + Address(2));
  EXPECT_FALSE(view->Tool()->Connecting());
}

// A failed connect says what went wrong in plain words; the system's own
// text is in the log.
TEST_F(QuickConnectSmbTest, FailedConnectsSayWhyInPlainWords) {
  std::vector<std::string> logged;
  QObject::connect(&ctx->sink, &QtNoticeSink::logEntry, [&](const LogEntry& e) { logged.push_back(e.text); });
  struct Case {
    int host;
    const char* password;
    const char* box;
  };
  const Case cases[] = {
      {1, "secret1", "提示|连接远程主机发生错误,主机拒绝连接:主机上没有运行文件共享服务,请确认主机已开启文件共享"},  // our own side: nothing listens
      {2, "wrong", "提示|连接远程主机发生错误,访问被拒绝:用户名、密码或权限不正确,请检查站点的用户名和密码"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    logged.clear();
    BoxAnswerer boxes({QMessageBox::Ok});
    Type(Address(c.host), "root", c.password);
    view->Tool()->Connect();
    ASSERT_TRUE(PumpUntil([&] { return !boxes.seen.isEmpty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(boxes.First(), QString::fromUtf8(c.box));
    // The log says the same and keeps what the system said behind it.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& t) {
      const std::string box = c.box, cause = box.substr(box.find(',') + 1);
      return t.find("发生错误," + cause) != std::string::npos &&
             t.find(" (系统: ") != std::string::npos;
    }));
    EXPECT_FALSE(view->IsHostShown(Address(c.host)));
  }
  EXPECT_EQ(view->RemoteTabCount(), 1);
}

}  // namespace
}  // namespace hadlex::ui::testing
