/*
 * Edits the folder sync jobs held in ctx_.syncs, using a list row directly as the job's index, so
 * both must keep the same order. Selecting a single row copies its job into the controls;
 * ReadControls goes the other way, filling and checking a SyncJob for adding or modifying. After
 * such a change FillList rebuilds the rows and restores the selection by position. site_ travels
 * beside the remote folder, because the text field shows only the path. Starting and stopping act
 * on the stored job, not on the controls, and save the list afterwards.
 */
#include "dir_watcher_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <vector>

#include "explorer_remote_dlg.h"
#include "sync_list.h"
#include "ui_context.h"
#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

constexpr const char* kStartText = "启动同步(&S)";
constexpr const char* kCloseText = "关闭同步(&S)";
constexpr const char* kMsgSelectToStart = "请先在列表中选择要启动的同步。";
constexpr const char* kMsgSelectOneToStart = "请选择一个需要启动的同步。";
constexpr const char* kMsgSelectToModify = "请先在列表中选择要修改的同步。";
constexpr const char* kMsgSelectOneToModify = "请选择一个需要修改的同步。";
constexpr const char* kMsgModifyConfirm = "您确认要修改该同步的信息吗？";
constexpr const char* kMsgBadSite = "需要同步的站点信息不正确，请重新选择远程目录!";
constexpr const char* kMsgCloseForLocal = "如果需要修改本地目录，请先关闭该同步,选择‘是’来关闭该同步。";
constexpr const char* kMsgCloseForRemote = "如果需要修改远程目录，请先关闭该同步,选择‘是’来关闭该同步。";
constexpr const char* kMsgDeleteConfirm = "您确认要执行删除操作吗？";
constexpr const char* kMsgSelectToDelete = "请先在列表中选择要删除的同步。";
// "Sync.ini" splits its lines at spaces: a field holding one would lose the job.
constexpr const char* kMsgNameSpace = "输入的同步名称中包含空格等非法字符，请检查。";
constexpr const char* kMsgBadLocal = "本地目录不正确，请重新选择本地目录!";

QString U8(const char* text) { return QString::fromUtf8(text); }

// The parameter is unsigned char because isspace is undefined for negative values, which the bytes
// of UTF-8 Chinese text would be as plain char.
bool HasSpace(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The folder must start with two backslashes and have at least one character after them: a bare
// pair has size 2 and fails. The user may be empty, as it is checked only for spaces.
bool SiteComplete(const SiteEndpoint& site, const std::string& remoteFolder) {
  return !site.host.empty() && remoteFolder.size() > 2 && remoteFolder.rfind("\\\\", 0) == 0 &&
         !HasSpace(remoteFolder) && !HasSpace(site.host) && !HasSpace(site.user);
}

}  // namespace

CDirWatcherDlg::CDirWatcherDlg(UiContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx) {
  setWindowTitle(U8("目录同步"));
  pickLocalFolder = [this] { return QFileDialog::getExistingDirectory(this, QString(), local_->text()); };
  // On cancel this returns false before touching folder or site, so the caller can drop the
  // result.
  pickRemoteFolder = [this](std::string& folder, SiteRecord& site) {
    CExploerRemoteDlg dlg(ctx_, this);
    if (dlg.exec() != QDialog::Accepted) return false;
    folder = dlg.Folder();
    site = dlg.Site();
    return true;
  };

  auto* layout = new QHBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName(IdName(kIdJobList));
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  layout->addWidget(list_);

  auto* right = new QVBoxLayout;
  auto* group = new QGroupBox(U8("设置要同步的目录"), this);
  auto* g = new QGridLayout(group);
  auto label = [group](const char* text) { return new QLabel(U8(text), group); };
  auto edit = [group](int id) {
    auto* e = new QLineEdit(group);
    e->setObjectName(IdName(id));
    return e;
  };
  auto button = [this](int id, const char* text, QWidget* parent) {
    auto* b = new QPushButton(U8(text), parent);
    b->setObjectName(IdName(id));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a text field
    // would then press one of them.
    b->setAutoDefault(false);
    return b;
  };

  g->addWidget(label("名称:"), 0, 0);
  name_ = edit(kIdName);
  g->addWidget(name_, 0, 1, 1, 2);
  g->addWidget(label("(该名称可不填)"), 0, 3);
  g->addWidget(label("本地:"), 1, 0);
  local_ = edit(kIdLocal);
  g->addWidget(local_, 1, 1, 1, 2);
  auto* localBrowse = button(kIdLocalBrowse, "浏览", group);
  g->addWidget(localBrowse, 1, 3);
  g->addWidget(label("远程:"), 2, 0);
  remote_ = edit(kIdRemote);
  remote_->setReadOnly(true);  // it comes with its site from the remote browser
  g->addWidget(remote_, 2, 1, 1, 2);
  auto* remoteBrowse = button(kIdRemoteBrowse, "浏览", group);
  g->addWidget(remoteBrowse, 2, 3);
  g->addWidget(label("每隔"), 3, 0);
  interval_ = new QComboBox(group);
  interval_->setObjectName(IdName(kIdInterval));
  // The position in this box is later used as an index into kSyncIntervals, so labels and
  // intervals must stay in the same order.
  for (const char* l : kSyncIntervalLabels) interval_->addItem(U8(l));
  g->addWidget(interval_, 3, 1);
  g->addWidget(label("执行一次同步(越短的间隔对CPU的消耗越大)"), 3, 2, 1, 2);
  xmlMode_ = new QCheckBox(U8("XML适配模式(对转码软件的兼容性扩展)"), group);
  xmlMode_->setObjectName(IdName(kIdXmlMode));
  g->addWidget(xmlMode_, 4, 0, 1, 4);
  autoDelete_ = new QCheckBox(U8("每隔"), group);
  autoDelete_->setObjectName(IdName(kIdAutoDelete));
  g->addWidget(autoDelete_, 5, 0);
  deleteDays_ = edit(kIdDeleteDays);
  deleteDays_->setText(QStringLiteral("0"));
  g->addWidget(deleteDays_, 5, 1);
  g->addWidget(label("天自动删除本地目录中的文件"), 5, 2, 1, 2);
  g->addWidget(label("*注 : 0天则表示在同步完成后立即删除本地目录中的文件"), 6, 0, 1, 4);
  right->addWidget(group);

  auto* about = new QLabel(
      U8("说明：同步功能为将本地目录中的文件上传至指定的远程目录。当本地目录中的文件发生增加或修改时，"
         "会将增加或修改的文件上传到远程目录上。在删除本地目录中的文件时，不会同步删除远程目录上的相对应的文件，"
         "请注意！"),
      this);
  about->setWordWrap(true);
  right->addWidget(about);

  auto* buttons = new QHBoxLayout;
  auto* add = button(kIdAdd, "添加(&A)", this);
  auto* modify = button(kIdModify, "修改(&M)", this);
  auto* remove = button(kIdDelete, "删除(&D)", this);
  startStop_ = button(kIdStartStop, kStartText, this);
  auto* close = button(kIdClose, "关闭(&C)", this);
  for (auto* b : {add, modify, remove, startStop_, close}) buttons->addWidget(b);
  right->addLayout(buttons);
  layout->addLayout(right, 1);

  connect(add, &QPushButton::clicked, this, &CDirWatcherDlg::OnAdd);
  connect(modify, &QPushButton::clicked, this, &CDirWatcherDlg::OnModify);
  connect(remove, &QPushButton::clicked, this, &CDirWatcherDlg::OnDelete);
  connect(startStop_, &QPushButton::clicked, this, &CDirWatcherDlg::OnStartStop);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  connect(localBrowse, &QPushButton::clicked, this, &CDirWatcherDlg::OnLocalBrowse);
  connect(remoteBrowse, &QPushButton::clicked, this, &CDirWatcherDlg::OnRemoteBrowse);
  connect(list_, &QListWidget::itemSelectionChanged, this, &CDirWatcherDlg::OnSelectionChanged);
  // Comes last because it ends in OnSelectionChanged, which uses the controls and startStop_
  // created above.
  FillList();
}

// Remembers the selection as row numbers, not as jobs, so a caller that moves or removes jobs has
// to clear it first. With one row selected, the final call also reloads the controls from that
// job.
void CDirWatcherDlg::FillList() {
  std::vector<int> keep;
  for (auto* item : list_->selectedItems()) keep.push_back(list_->row(item));
  // Without blocking, clear and setSelected would run OnSelectionChanged on a half-built list; it
  // is called once at the end instead.
  list_->blockSignals(true);
  list_->clear();
  for (int i = 0; i < ctx_.syncs->Size(); ++i) list_->addItem(QString::fromStdString(ctx_.syncs->At(i)->name));
  for (int i : keep)
    if (i < list_->count()) list_->item(i)->setSelected(true);
  list_->blockSignals(false);
  OnSelectionChanged();
}

void CDirWatcherDlg::OnSelectionChanged() {
  const auto items = list_->selectedItems();
  // With none or several rows selected the controls keep their contents, so typed values survive
  // clearing the selection.
  if (items.size() == 1) ShowJob(list_->row(items.front()));
  UpdateStartText();
}

void CDirWatcherDlg::ShowJob(int index) {
  const SyncJob* j = ctx_.syncs->At(index);
  if (!j) return;
  name_->setText(QString::fromStdString(j->name));
  local_->setText(QString::fromStdString(j->localFolder));
  remote_->setText(QString::fromStdString(j->remoteFolder));
  // The site has no control of its own; it is kept here for ReadControls to put back into the job.
  site_ = j->site;
  const auto* end = std::end(kSyncIntervals);
  const auto* at = std::find(std::begin(kSyncIntervals), end, j->interval);
  // An interval that is not in the table is shown as the first choice.
  interval_->setCurrentIndex(at == end ? 0 : static_cast<int>(at - std::begin(kSyncIntervals)));
  xmlMode_->setChecked(j->xmlMode != 0);
  autoDelete_->setChecked(j->autoDelete != 0);
  deleteDays_->setText(QString::number(j->deleteDays));
}

void CDirWatcherDlg::UpdateStartText() {
  const auto items = list_->selectedItems();
  const SyncJob* j = items.size() == 1 ? ctx_.syncs->At(list_->row(items.front())) : nullptr;
  startStop_->setText(U8(j && j->enabled ? kCloseText : kStartText));
}

// Returns the selected row, or -1 after showing the message that fits: none for an empty
// selection, many for more than one.
int CDirWatcherDlg::SelectedOne(const char* none, const char* many) {
  const auto items = list_->selectedItems();
  if (items.empty()) {
    AskBox(this, none);
    return -1;
  }
  if (items.size() > 1) {
    AskBox(this, many);
    return -1;
  }
  return list_->row(items.front());
}

// Returns null when the values are usable, otherwise the text to show. The job is filled before
// the checks, so after a refusal it holds unusable values and must be dropped. Checks run in the
// order name, local folder, site, and only the first failure is reported. An empty name passes.
const char* CDirWatcherDlg::ReadControls(SyncJob& job) const {
  job.name = name_->text().toStdString();
  job.localFolder = local_->text().toStdString();
  job.remoteFolder = remote_->text().toStdString();
  job.site = site_;
  // The folder is held both in the job and in its site; copying it here keeps the two equal.
  job.site.folder = job.remoteFolder;
  const int choice = interval_->currentIndex();
  // A combo box without a current entry gives -1, which falls back to the first interval instead
  // of reading outside the table.
  job.interval = kSyncIntervals[choice >= 0 && choice < static_cast<int>(std::size(kSyncIntervals)) ? choice : 0];
  job.xmlMode = xmlMode_->isChecked() ? 1 : 0;
  job.autoDelete = autoDelete_->isChecked() ? 1 : 0;
  bool numeric = false;
  // Surrounding blanks are allowed: " 3 " gives 3, while an empty field or "3x" is not numeric and
  // becomes -1.
  const int days = deleteDays_->text().trimmed().toInt(&numeric);
  job.deleteDays = numeric ? days : -1;  // refused by the range check
  if (HasSpace(job.name)) return kMsgNameSpace;
  if (job.localFolder.empty() || HasSpace(job.localFolder)) return kMsgBadLocal;
  if (!SiteComplete(job.site, job.remoteFolder)) return kMsgBadSite;
  return nullptr;
}

void CDirWatcherDlg::OnAdd() {
  auto job = std::make_unique<SyncJob>();
  const char* refused = ReadControls(*job);
  // Ownership of the job passes to Add, which is reached only if the controls were accepted;
  // either step can supply the refusal text.
  if (!refused) refused = ctx_.syncs->Add(std::move(job));
  if (refused) {
    AskBox(this, refused);
    return;
  }
  // Cleared first so FillList does not select the old rows again. The new job is then picked as
  // the last row with signals on, which loads it into the controls.
  list_->clearSelection();
  FillList();
  list_->item(list_->count() - 1)->setSelected(true);
}

void CDirWatcherDlg::OnModify() {
  const int i = SelectedOne(kMsgSelectToModify, kMsgSelectOneToModify);
  const SyncJob* j = ctx_.syncs->At(i);
  if (!j) return;
  // Either condition refuses the change: a job can be switched off while Running still holds.
  if (j->enabled || j->Running()) {
    AskBox(this, kMsgSyncCloseToModify);
    return;
  }
  if (AskBox(this, kMsgModifyConfirm, kTitleConfirm, Buttons::YesNo) != Answer::Yes) return;
  // A separate object collects the values, so the stored job is not touched when ReadControls
  // refuses them.
  SyncJob values;
  const char* refused = ReadControls(values);
  if (!refused) refused = ctx_.syncs->Modify(i, values);
  if (refused) {
    // Returning without FillList leaves the typed values in place for correction.
    AskBox(this, refused);
    return;
  }
  FillList();
}

void CDirWatcherDlg::OnDelete() {
  std::vector<int> rows;
  for (auto* item : list_->selectedItems()) rows.push_back(list_->row(item));
  if (rows.empty()) {
    AskBox(this, kMsgSelectToDelete);
    return;
  }
  if (AskBox(this, kMsgDeleteConfirm, kTitleConfirm, Buttons::YesNo) != Answer::Yes) return;
  // From the back, so the earlier positions stay valid.
  std::sort(rows.rbegin(), rows.rend());
  bool deleted = false;
  for (int r : rows) {
    if (const char* refused = ctx_.syncs->Delete(r))
      AskBox(this, refused);
    else
      deleted = true;
  }
  // FillList selects by row number, so after deleting row 1 of three it would otherwise select the
  // job that moved up from row 2.
  if (deleted) list_->clearSelection();  // a refused job stays selected
  FillList();
}

void CDirWatcherDlg::OnStartStop() {
  const int i = SelectedOne(kMsgSelectToStart, kMsgSelectOneToStart);
  SyncJob* j = ctx_.syncs->At(i);
  if (!j) return;
  if (j->enabled) {
    ctx_.syncs->Stop(i);
  } else {
    // Only starting needs a complete site; a job can be stopped whatever its site holds.
    if (!SiteComplete(j->site, j->remoteFolder)) {
      AskBox(this, kMsgBadSite);
      return;
    }
    ctx_.syncs->Start(i);
  }
  // The running state is what the next program start resumes.
  ctx_.syncs->Save(1);
  UpdateStartText();
}

// Returns true when browsing may go on, which includes no selection, several rows or a job that is
// not enabled. False means the user chose to keep the job running. The stop is done and saved
// before a folder is picked, so cancelling the picker afterwards does not start the job again.
bool CDirWatcherDlg::CloseForFolderChange(const char* question) {
  const auto items = list_->selectedItems();
  if (items.size() != 1) return true;
  const int i = list_->row(items.front());
  const SyncJob* j = ctx_.syncs->At(i);
  if (!j || !j->enabled) return true;
  if (AskBox(this, question, kTitleInfo, Buttons::YesNo) != Answer::Yes) return false;
  ctx_.syncs->Stop(i);
  ctx_.syncs->Save(1);
  UpdateStartText();
  return true;
}

void CDirWatcherDlg::OnLocalBrowse() {
  if (!CloseForFolderChange(kMsgCloseForLocal) || !pickLocalFolder) return;
  const QString folder = pickLocalFolder();
  // An empty result means the picker was cancelled, and the old folder stays.
  if (!folder.isEmpty()) local_->setText(folder);
}

void CDirWatcherDlg::OnRemoteBrowse() {
  if (!CloseForFolderChange(kMsgCloseForRemote) || !pickRemoteFolder) return;
  std::string folder;
  SiteRecord site;
  if (!pickRemoteFolder(folder, site)) return;
  // Folder and site are replaced together so they keep belonging to each other; the stored job
  // changes only through OnModify.
  remote_->setText(QString::fromStdString(folder));
  site_ = site;
}

}  // namespace hadlex::ui
