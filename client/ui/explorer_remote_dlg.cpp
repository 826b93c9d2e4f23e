/*
 * Lets the user connect to a configured site and walk its shares and folders until one is chosen.
 * FillHosts feeds the combo, ChooseHost connects, and ShowFolder takes each later step up or down;
 * the last two end in ShowRows, which sets the listed folder, the rows and the chosen path
 * together. The slow part of a step runs in jobs_ and returns a closure that updates the widgets.
 * generation_ ties that closure to the latest request, so a slow answer cannot overwrite a newer
 * one. OnOk stores the choice in folder_.
 */
#include "explorer_remote_dlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <functional>

#include "file_list_ctrl.h"
#include "platform/smb_share.h"
#include "task.h"
#include "ui_context.h"
#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

QString U(const std::string& s) { return QString::fromStdString(s); }

constexpr int kNameRole = Qt::UserRole + 1;

// Opening the list fills it first.
class HostCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // Returning false keeps the list closed, so with no sites the user sees the message of FillHosts
  // and no empty popup.
  std::function<bool()> beforePopup;
  void showPopup() override {
    if (beforePopup && !beforePopup()) return;
    QComboBox::showPopup();
  }
};

// Share names (without "$" shares) or subfolder names of a folder.
bool ListNames(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  // A host alone has depth 0 and yields its shares; \\srv\data has depth 1 and is read as a
  // directory.
  if (UncDepth(folder) == 0) return VisibleShareNames(UncHost(folder), names);
  std::vector<DirEntry> entries;
  if (!ListDirectory(folder, entries)) return false;
  for (const DirEntry& e : entries)
    if (e.isFolder) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

CExploerRemoteDlg::CExploerRemoteDlg(UiContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx), jobs_(std::make_unique<UiJobs>()) {
  setWindowTitle(QString::fromUtf8("浏览"));
  auto* combo = new HostCombo(this);
  combo->beforePopup = [this] { return FillHosts(); };
  hosts_ = combo;
  hosts_->setObjectName("hosts");
  chosen_ = new QLineEdit(this);
  chosen_->setObjectName("chosen");
  chosen_->setReadOnly(true);
  list_ = new QListWidget(this);
  list_->setObjectName("folders");
  auto* ok = new QPushButton(QString::fromUtf8("确定"), this);
  ok->setObjectName("id1");
  auto* cancel = new QPushButton(QString::fromUtf8("取消"), this);
  cancel->setObjectName("id2");

  auto* grid = new QGridLayout(this);
  grid->addWidget(new QLabel(QString::fromUtf8("远程主机:"), this), 0, 0);
  grid->addWidget(hosts_, 0, 1);
  grid->addWidget(new QLabel(QString::fromUtf8("选定的目录:"), this), 1, 0);
  grid->addWidget(chosen_, 1, 1);
  grid->addWidget(list_, 2, 0, 1, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  grid->addLayout(buttons, 3, 0, 1, 2);

  connect(hosts_, &QComboBox::activated, this, &CExploerRemoteDlg::ChooseHost);
  connect(list_, &QListWidget::itemDoubleClicked, this, &CExploerRemoteDlg::OnItemOpened);
  connect(list_, &QListWidget::itemClicked, this, &CExploerRemoteDlg::OnItemPicked);
  connect(ok, &QPushButton::clicked, this, &CExploerRemoteDlg::OnOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The jobs capture this, so they are torn down before any other member goes.
CExploerRemoteDlg::~CExploerRemoteDlg() { jobs_.reset(); }

SiteRecord CExploerRemoteDlg::Site() const {
  SiteRecord s = site_;
  s.folder = folder_;
  return s;
}

bool CExploerRemoteDlg::FillHosts() {
  sites_ = ctx_.sites->Sites();
  if (sites_.empty()) {
    ctx_.sink.ShowMessage(kMsgNoSites, kTitleInfo);
    return false;
  }
  // clear() drops the selection, so the position is saved first. It is restored by index and not
  // by name: position 2 comes back with three sites but becomes -1 with two.
  const int keep = hosts_->currentIndex();
  hosts_->clear();
  for (const SiteRecord& s : sites_) hosts_->addItem(U(s.siteName));
  hosts_->setCurrentIndex(keep >= 0 && keep < static_cast<int>(sites_.size()) ? keep : -1);
  return true;
}

void CExploerRemoteDlg::ChooseHost(int index) {
  if (index < 0 || index >= static_cast<int>(sites_.size())) return;
  // A copy, because opening the combo again replaces sites_ while the connection is still being
  // tried.
  const SiteRecord site = sites_[static_cast<size_t>(index)];
  const unsigned generation = ++generation_;
  auto connectShare = ctx_.env->connectShare;
  jobs_->Run(this, [this, site, generation, connectShare]() -> std::function<void()> {
    const std::string root = "\\\\" + site.host;
    // An unset connectShare counts as no connection, and so does a result other than 1.
    const bool connected = connectShare && connectShare(root, site.user, site.password) == 1;
    std::vector<std::string> names;
    const bool listed = connected && ListNames(root, names);
    return [this, site, generation, connected, listed, root, names] {
      if (generation != generation_) return;
      if (!connected) return ctx_.sink.ShowMessage(kMsgCannotConnectSite, kTitleInfo);
      // site_ changes only once the connection stands, so after a failure the old rows still match
      // the site that ShowFolder checks against.
      site_ = site;
      folder_.clear();
      ShowRows(root, listed ? names : std::vector<std::string>{});
    };
  });
}

void CExploerRemoteDlg::ShowFolder(const std::string& unc) {
  // Folders can be followed only on the connected site; the host must equal site_.host exactly,
  // case included.
  if (!IsUncPath(unc) || site_.host.empty() || UncHost(unc) != site_.host) return;
  const unsigned generation = ++generation_;
  jobs_->Run(this, [this, unc, generation]() -> std::function<void()> {
    std::vector<std::string> names;
    const bool ok = ListNames(unc, names);
    return [this, unc, generation, ok, names] {
      // A failed listing leaves the old rows and the old chosen path in place, without a message.
      if (generation != generation_ || !ok) return;
      ShowRows(unc, names);
    };
  });
}

void CExploerRemoteDlg::ShowRows(const std::string& folder, const std::vector<std::string>& names) {
  shown_ = folder;
  list_->clear();
  if (UncDepth(folder) >= 1) {
    auto* up = new QListWidgetItem(QString::fromUtf8(kParentRowText), list_);
    // The empty name marks the parent row: OnItemOpened goes up on it and OnItemPicked ignores it.
    up->setData(kNameRole, QString());
  }
  for (const std::string& n : names) {
    auto* row = new QListWidgetItem(U(n), list_);
    row->setData(kNameRole, U(n));
  }
  // In the share list the box stays empty, which makes OnOk refuse until a share is picked.
  chosen_->setText(UncDepth(folder) >= 1 ? U(folder) : QString());
}

void CExploerRemoteDlg::OnItemOpened(QListWidgetItem* item) {
  if (!item) return;
  const QString name = item->data(kNameRole).toString();
  ShowFolder(name.isEmpty() ? UncParent(shown_) : shown_ + "\\" + name.toStdString());
}

void CExploerRemoteDlg::OnItemPicked(QListWidgetItem* item) {
  if (!item) return;
  const QString name = item->data(kNameRole).toString();
  if (!name.isEmpty()) chosen_->setText(U(shown_ + "\\") + name);
}

void CExploerRemoteDlg::OnOk() {
  const std::string picked = chosen_->text().toStdString();
  // Only a folder inside a share can be written to.
  if (!IsUncPath(picked) || UncDepth(picked) < 1) return;
  folder_ = picked;
  accept();
}

}  // namespace hadlex::ui
