/*
 * Lets the user edit the site list held in ctx_.sites. Selecting exactly one row copies that site
 * into the edit fields; Add and Modify read the fields back through Entered and pass the record to
 * the list, which answers with a refusal text or null. Row numbers are used directly as positions
 * in Sites(), so FillList has to follow each change. Quick connect emits the chosen site and
 * closes the dialog.
 */
#include "site_dlg.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui_context.h"
#include "ui_widgets.h"

namespace hadlex::ui {

CSiteDlg::CSiteDlg(UiContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx) {
  setWindowTitle(QString::fromUtf8("站点管理"));
  auto* layout = new QHBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName(IdName(kIdSiteList));
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  layout->addWidget(list_);

  auto* right = new QVBoxLayout;
  auto* form = new QFormLayout;
  auto edit = [this, form](int id, const char* label) {
    auto* e = new QLineEdit(this);
    e->setObjectName(IdName(id));
    form->addRow(QString::fromUtf8(label), e);
    return e;
  };
  name_ = edit(kIdName, "站点名称:");
  address_ = edit(kIdAddress, "站点地址:");
  port_ = edit(kIdPort, "端口:");
  port_->setEnabled(false);  // sites are shares: the port is not the user's to set
  user_ = edit(kIdUser, "用户名:");
  password_ = edit(kIdPassword, "密码:");
  password_->setEchoMode(QLineEdit::Password);
  right->addLayout(form);

  auto button = [this, right](int id, const char* text, void (CSiteDlg::*slot)()) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setObjectName(IdName(id));
    b->setAutoDefault(false);
    right->addWidget(b);
    connect(b, &QPushButton::clicked, this, slot);
    return b;
  };
  button(kIdAdd, "添加(&A)", &CSiteDlg::OnAdd);
  button(kIdModify, "修改(&M)", &CSiteDlg::OnModify);
  button(kIdDelete, "删除(&D)", &CSiteDlg::OnDelete);
  quick_ = button(kIdQuickConnect, "快速连接(&C)", &CSiteDlg::OnQuickConnect);
  auto* quit = new QPushButton(QString::fromUtf8("退出(&Q)"), this);
  quit->setObjectName(IdName(kIdQuit));
  quit->setAutoDefault(false);
  right->addWidget(quit);
  connect(quit, &QPushButton::clicked, this, &QDialog::reject);
  right->addStretch();
  layout->addLayout(right);

  // Only this (modal) dialog changes the sites while it is open, so it
  // refreshes itself after each change rather than on the queued 1042, which
  // would arrive later and overwrite what the user has typed since.
  connect(list_, &QListWidget::itemSelectionChanged, this, &CSiteDlg::OnSelectionChanged);
  // quick_ and the fields must exist by now, because FillList ends in OnSelectionChanged.
  FillList();
}

// Keeps the selection by row number, not by site, so a caller that shifts the rows must clear it
// first. The list's signals are blocked during the rebuild, so the fields are refreshed once, by
// the call at the end, and not for half-filled states.
void CSiteDlg::FillList() {
  const std::vector<int> keep = Selected();
  list_->blockSignals(true);
  list_->clear();
  for (const auto& s : ctx_.sites->Sites()) list_->addItem(QString::fromStdString(s.siteName));
  for (int i : keep)
    if (i < list_->count()) list_->item(i)->setSelected(true);
  list_->blockSignals(false);
  OnSelectionChanged();
}

std::vector<int> CSiteDlg::Selected() const {
  std::vector<int> rows;
  for (auto* item : list_->selectedItems()) rows.push_back(list_->row(item));
  // selectedItems promises no order, while OnDelete relies on ascending rows.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void CSiteDlg::OnSelectionChanged() {
  const auto rows = Selected();
  quick_->setEnabled(rows.size() == 1);
  // With none or several rows selected the fields keep their text, so typed values survive a
  // cleared selection.
  if (rows.size() != 1) return;
  const auto& sites = ctx_.sites->Sites();
  if (rows[0] >= static_cast<int>(sites.size())) return;
  const SiteRecord& s = sites[rows[0]];
  name_->setText(QString::fromStdString(s.siteName));
  address_->setText(QString::fromStdString(s.host));
  user_->setText(QString::fromStdString(CredentialText(s.user)));
  password_->setText(QString::fromStdString(CredentialText(s.password)));
}

// The port field isn't read, and the type is fixed to SMB. Nothing is checked here; AddSite and
// ModifySite can refuse the record.
SiteRecord CSiteDlg::Entered() const {
  SiteRecord s;
  s.siteName = name_->text().toStdString();
  s.host = address_->text().toStdString();
  s.user = user_->text().toStdString();
  s.password = password_->text().toStdString();
  s.siteType = kSiteTypeSmb;
  return s;
}

void CSiteDlg::Warn(const char* text) { AskBox(this, text, kTitleWarning); }

void CSiteDlg::OnAdd() {
  if (const char* refused = ctx_.sites->AddSite(Entered())) {
    Warn(refused);
    return;
  }
  FillList();
  // FillList has put the old selection back, and in this selection mode setSelected would add to
  // it. The new site is expected in the last row.
  list_->clearSelection();
  list_->item(list_->count() - 1)->setSelected(true);
}

void CSiteDlg::OnModify() {
  const auto rows = Selected();
  if (rows.empty()) return (void)AskBox(this, kMsgSiteSelectToModify, kTitleInfo);
  if (rows.size() > 1) return (void)AskBox(this, kMsgSiteSelectOne, kTitleInfo);
  if (AskBox(this, kMsgSiteModifyConfirm, kTitleConfirm, Buttons::YesNo) != Answer::Yes) return;
  // The fields are read only after the confirmation; a refusal leaves them as typed, so they can
  // be corrected.
  if (const char* refused = ctx_.sites->ModifySite(rows[0], Entered())) {
    Warn(refused);
    return;
  }
  FillList();
}

void CSiteDlg::OnDelete() {
  const auto rows = Selected();
  if (rows.empty()) return (void)AskBox(this, kMsgSiteSelectToDelete, kTitleInfo);
  if (AskBox(this, kMsgSiteDeleteConfirm, kTitleConfirm, Buttons::YesNo) != Answer::Yes) return;
  // From the back, so the earlier positions stay valid.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) ctx_.sites->DeleteSite(*it);
  // Otherwise FillList would select the same row numbers again: after deleting B from A, B, C, row
  // 1 is C.
  list_->clearSelection();
  FillList();
}

void CSiteDlg::OnQuickConnect() {
  const auto rows = Selected();
  if (rows.size() != 1 || rows[0] >= static_cast<int>(ctx_.sites->Sites().size())) return;
  SiteRecord site = ctx_.sites->Sites()[rows[0]];
  // Emitted before accept, so directly connected receivers run while the dialog is still open.
  emit quickConnect(site);
  accept();
}

}  // namespace hadlex::ui
