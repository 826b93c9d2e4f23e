// The site manager over a real "Sites.ini" in the test's data folder.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "dialog_boxes.h"
#include "site_dlg.h"

namespace hadlex::ui::testing {
namespace {

// These tests drive the site manager dialog through its own widgets and check what reaches the
// list, ctx->sites and Sites.ini on disk. A test fills the edit fields with Enter, clicks a button
// with Press, and picks rows with Select. Where a click is expected to open message boxes,
// AnswerBoxes is set up beforehand with the replies, and its seen list is compared afterwards.
// Each test starts with a new dialog over a new context and data folder, so the first Add in a
// test lands in row 0.
class SiteDlgTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    dlg = std::make_unique<CSiteDlg>(*ctx);
  }
  void TearDown() override {
    // The dialog was built over *ctx, so it has to go before the base class resets the context.
    dlg.reset();
    UiTest::TearDown();
  }

  // Overwrites all four fields, so a call that leaves out user and password also wipes what an
  // earlier entry or selection left there.
  void Enter(const char* name, const char* host, const char* user = "", const char* password = "") {
    Find<QLineEdit>(dlg.get(), CSiteDlg::kIdName)->setText(QString::fromUtf8(name));
    Find<QLineEdit>(dlg.get(), CSiteDlg::kIdAddress)->setText(QString::fromUtf8(host));
    Find<QLineEdit>(dlg.get(), CSiteDlg::kIdUser)->setText(QString::fromUtf8(user));
    Find<QLineEdit>(dlg.get(), CSiteDlg::kIdPassword)->setText(QString::fromUtf8(password));
  }
  void Press(int id) { Find<QPushButton>(dlg.get(), id)->click(); }
  QListWidget* List() { return Find<QListWidget>(dlg.get(), CSiteDlg::kIdSiteList); }
  void Select(std::initializer_list<int> rows) {
    // Starting from no selection makes the result exactly the given rows; an empty list just
    // deselects.
    List()->clearSelection();
    for (int r : rows) List()->item(r)->setSelected(true);
  }
  // Reads the file again on each call, so a check sees what the last button press wrote.
  std::string SitesFile() { return hadlex::test::ReadText(dir / "Sites.ini"); }

  std::unique_ptr<CSiteDlg> dlg;
};

TEST_F(SiteDlgTest, AddModifyAndDeleteReachTheFile) {
  EXPECT_EQ(dlg->windowTitle(), QString::fromUtf8("站点管理"));
  EXPECT_FALSE(Find<QLineEdit>(dlg.get(), CSiteDlg::kIdPort)->isEnabled());
  EXPECT_EQ(Find<QLineEdit>(dlg.get(), CSiteDlg::kIdPassword)->echoMode(), QLineEdit::Password);

  Enter("studio", "192.168.0.2", "editor", "");
  Press(CSiteDlg::kIdAdd);
  Enter("archive", "192.168.0.3", "", "s3cret");
  Press(CSiteDlg::kIdAdd);
  ASSERT_EQ(List()->count(), 2);
  EXPECT_EQ(List()->item(0)->text(), "studio");
  // The 30 characters cover name, host, user and password column: 6 + 1 + 11 + 1 + 6 + 1 + 4. An
  // empty password is written as the word NULL, which keeps the column filled in a space-separated
  // line.
  EXPECT_EQ(SitesFile().substr(0, 30), "studio 192.168.0.2 editor NULL");
  EXPECT_EQ(SitesFile().find("s3cret"), std::string::npos) << "passwords are sealed on disk";

  // Selecting shows the stored site, an empty password shown empty.
  Select({0});
  EXPECT_EQ(Find<QLineEdit>(dlg.get(), CSiteDlg::kIdAddress)->text(), "192.168.0.2");
  EXPECT_EQ(Find<QLineEdit>(dlg.get(), CSiteDlg::kIdPassword)->text(), "");

  // Row 0 is still selected, so the edited field is a pending change to "studio" until Modify is
  // confirmed.
  Find<QLineEdit>(dlg.get(), CSiteDlg::kIdUser)->setText("producer");
  auto boxes = AnswerBoxes({QMessageBox::No});
  Press(CSiteDlg::kIdModify);
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleConfirm, kMsgSiteModifyConfirm)}));
  EXPECT_EQ(ctx->sites->Sites()[0].user, "editor") << "declined: unchanged";
  boxes = AnswerBoxes({QMessageBox::Yes});
  Press(CSiteDlg::kIdModify);
  EXPECT_EQ(ctx->sites->Sites()[0].user, "producer");
  EXPECT_NE(SitesFile().find("studio 192.168.0.2 producer"), std::string::npos);

  // Two selected rows raise a single question, and one Yes removes both from the list, the store
  // and the file.
  Select({0, 1});
  boxes = AnswerBoxes({QMessageBox::Yes});
  Press(CSiteDlg::kIdDelete);
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleConfirm, kMsgSiteDeleteConfirm)}));
  EXPECT_EQ(List()->count(), 0);
  EXPECT_TRUE(ctx->sites->Sites().empty());
  EXPECT_EQ(SitesFile(), "");
}

TEST_F(SiteDlgTest, RefusedSitesShowTheWarningAndAddNothing) {
  // Each row breaks one rule and leaves the other fields acceptable, so the message identifies the
  // check that fired. The address cases are an octet above 255 and an octet padded with zeros.
  // Spaces are refused in name, user and password, which fits a file whose columns are separated
  // by spaces.
  struct Case {
    const char *name, *host, *user, *password, *message;
  } cases[] = {
      {"studio", "10.0.0.256", "", "", kMsgSiteBadAddress},
      {"studio", "192.168.000.2", "", "", kMsgSiteBadAddress},
      {"", "192.168.0.2", "", "", kMsgSiteNoName},
      {"my studio", "192.168.0.2", "", "", kMsgSiteNameSpace},
      {"studio", "192.168.0.2", "ed itor", "", kMsgSiteUserSpace},
      {"studio", "192.168.0.2", "", "a b", kMsgSitePasswordSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.host);
    Enter(c.name, c.host, c.user, c.password);
    auto boxes = AnswerBoxes({QMessageBox::Ok});
    Press(CSiteDlg::kIdAdd);
    EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleWarning, c.message)}));
    // Checked inside the loop, so the trace names the case that let a site through.
    EXPECT_EQ(List()->count(), 0);
  }

  // A modify is checked the same way and changes nothing.
  Enter("studio", "192.168.0.2");
  Press(CSiteDlg::kIdAdd);
  Select({0});
  Find<QLineEdit>(dlg.get(), CSiteDlg::kIdAddress)->setText("10.0.0.256");
  // Two answers are needed because the question comes first and the address is checked only after
  // Yes.
  auto boxes = AnswerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  Press(CSiteDlg::kIdModify);
  EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleConfirm, kMsgSiteModifyConfirm),
                                                Seen(kTitleWarning, kMsgSiteBadAddress)}));
  EXPECT_EQ(ctx->sites->Sites()[0].host, "192.168.0.2");
}

TEST_F(SiteDlgTest, ModifyAndDeleteNeedTheirSelection) {
  Enter("a", "192.168.0.2");
  Press(CSiteDlg::kIdAdd);
  Enter("b", "192.168.0.3");
  Press(CSiteDlg::kIdAdd);
  struct Case {
    std::vector<int> rows;
    int button;
    const char* message;
  } cases[] = {
      {{}, CSiteDlg::kIdModify, kMsgSiteSelectToModify},
      {{0, 1}, CSiteDlg::kIdModify, kMsgSiteSelectOne},
      {{}, CSiteDlg::kIdDelete, kMsgSiteSelectToDelete},
  };
  for (const auto& c : cases) {
    // Select takes an initializer list and cannot accept the vector in the case, so its two steps
    // are repeated here.
    List()->clearSelection();
    for (int r : c.rows) List()->item(r)->setSelected(true);
    auto boxes = AnswerBoxes({QMessageBox::Ok});
    Press(c.button);
    EXPECT_EQ(boxes->seen, (QStringList{Seen(kTitleInfo, c.message)}));
  }
  // Both sites remain after the three refused presses.
  EXPECT_EQ(ctx->sites->Sites().size(), 2u);
}

TEST_F(SiteDlgTest, QuickConnectHandsOverExactlyOneSiteAndCloses) {
  Enter("a", "192.168.0.2", "editor", "pw");
  Press(CSiteDlg::kIdAdd);
  Enter("b", "192.168.0.3");
  Press(CSiteDlg::kIdAdd);
  std::vector<SiteRecord> handed;
  QObject::connect(dlg.get(), &CSiteDlg::quickConnect, [&](const SiteRecord& s) { handed.push_back(s); });
  auto* quick = Find<QPushButton>(dlg.get(), CSiteDlg::kIdQuickConnect);

  Select({0, 1});
  EXPECT_FALSE(quick->isEnabled());
  // QPushButton::click does nothing on a disabled button, so handed must still be empty for both
  // two rows and none.
  quick->click();
  Select({});
  EXPECT_FALSE(quick->isEnabled());
  EXPECT_TRUE(handed.empty());

  // Without this the dialog would never have been visible, and the final isVisible check would
  // pass even if it did not close.
  dlg->show();
  Select({0});
  ASSERT_TRUE(quick->isEnabled());
  quick->click();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].siteName, "a");
  EXPECT_EQ(handed[0].host, "192.168.0.2");
  EXPECT_EQ(handed[0].user, "editor");
  EXPECT_EQ(handed[0].password, "pw");
  EXPECT_EQ(dlg->result(), QDialog::Accepted);
  EXPECT_FALSE(dlg->isVisible());
}

}  // namespace
}  // namespace hadlex::ui::testing
