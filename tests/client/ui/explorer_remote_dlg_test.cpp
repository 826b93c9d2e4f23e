// The remote browser without a reachable site: its boxes. Browsing a real
// share is tested in the ui_smb suite.
#include <QComboBox>
#include <QMessageBox>

#include "dialog_boxes.h"
#include "explorer_remote_dlg.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

TEST_F(UiTest, RemoteBrowserWithoutSitesAndWithAnUnreachableSite) {
  CExploerRemoteDlg dlg(*ctx);
  EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("浏览"));
  auto* hosts = dlg.findChild<QComboBox*>("hosts");
  ASSERT_NE(hosts, nullptr);

  {
    BoxAnswerer boxes({QMessageBox::Ok});
    hosts->showPopup();
    EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleInfo, "当前无可用主机，请在[站点]-[站点管理]中添加相应的远程站点信息。")});
  }
  EXPECT_EQ(hosts->count(), 0);

  SiteRecord site;
  site.siteName = "演播室";
  site.host = "10.1.1.5";
  site.user = "cut";
  site.password = "pw1";
  ASSERT_EQ(ctx->sites->AddSite(site), nullptr);
  EXPECT_TRUE(dlg.FillHosts());
  ASSERT_EQ(hosts->count(), 1);
  EXPECT_EQ(hosts->itemText(0), QString::fromUtf8("演播室"));
  // The test context connects to nothing.
  BoxAnswerer boxes({QMessageBox::Ok});
  dlg.ChooseHost(0);
  EXPECT_TRUE(PumpUntil([&] { return !boxes.seen.isEmpty(); }));
  EXPECT_EQ(boxes.First(), Seen(kTitleInfo, "无法连接到该站点!"));
  EXPECT_TRUE(PumpUntil([&] { return !dlg.Busy(); }));
  EXPECT_TRUE(dlg.Folder().empty());
  EXPECT_TRUE(dlg.Site().host.empty());
}

}  // namespace
}  // namespace hadlex::ui::testing
