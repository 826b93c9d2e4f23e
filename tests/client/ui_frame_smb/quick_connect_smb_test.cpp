// Quick connect against a real smbd in a network namespace: the bar's own
// share connection opens the host in a remote tab, and a host without a
// server is reported with the platform's error text.
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <unistd.h>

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

TEST_F(QuickConnectSmbTest, HostWithoutAServerShowsThePlatformError) {
  BoxAnswerer boxes({QMessageBox::Ok});
  Type(Address(1), "root", "secret1");  // our own side of the link: nothing listens
  view->Tool()->Connect();
  ASSERT_TRUE(PumpUntil([&] { return !boxes.seen.isEmpty(); }, std::chrono::seconds(30)));
  const QString prefix = QString::fromUtf8("提示|连接远程主机发生错误,");
  EXPECT_TRUE(boxes.First().startsWith(prefix)) << boxes.First().toStdString();
  EXPECT_GT(boxes.First().size(), prefix.size());  // the platform's reason follows
  EXPECT_FALSE(view->IsHostShown(Address(1)));
  EXPECT_EQ(view->RemoteTabCount(), 1);
}

}  // namespace
}  // namespace hadlex::ui::testing
