/*
 * Runs one file pane from key press or click to finished job. ShowFolder is the way in to any
 * folder: it checks the path, lists it with ListFolder, and sets folder_ once a listing can be
 * shown, so path box, parent row and transfer endpoints agree. Slow work goes through RunJob in
 * two halves: a job on a thread that uses captured copies, and a function it returns to touch
 * widgets on the GUI thread. Transfers pair this pane with its peer, pack both sides as endpoints
 * and hand the files to the task queue. Deletes, renames and new folders patch single rows if
 * their folder is still shown, and list again when they cannot.
 */
#include "file_wnd.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <map>

#include "activity_log.h"
#include "client_settings.h"
#include "error_text.h"
#include "file_list_ctrl.h"
#include "file_rows_model.h"
#include "file_source.h"
#include "floder_dlg.h"
#include "plan_time_dlg.h"
#include "row_filter.h"
#include "platform/smb_share.h"
#include "task.h"
#include "ui_context.h"
#include "ui_jobs.h"
#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

// std::string holds UTF-8 throughout this code, which is what both Qt conversions expect; Chinese
// file names pass through unchanged.
QString U(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }


// Host names ignore case, so "NAS" typed in the path box still matches a site opened as "nas".
bool SameHost(const std::string& a, const std::string& b) {
  return QString::compare(U(a), U(b), Qt::CaseInsensitive) == 0;
}

// "\\host\share\dir" with '\' only and no trailing separator.
std::string NormalUnc(std::string unc) {
  // "//nas/docs/" first becomes "\\nas\docs\" and then loses its last separator. The size check in
  // the loop keeps the two leading separators, without which the text would no longer be a UNC
  // path.
  std::replace(unc.begin(), unc.end(), '/', '\\');
  while (unc.size() > 2 && unc.back() == '\\') unc.pop_back();
  return unc;
}

// Depth counts the parts after the host: "\\nas" is 0, "\\nas\docs" is 1. Files can be sent to a
// depth of 1 or more, since a bare host has only shares.
bool IsShareFolder(const std::string& folder) { return IsUncPath(folder) && UncDepth(folder) >= 1; }

// Works on the text alone, so symbolic links stay as typed: "/home/a/../b/" gives "/home/b". The
// size check keeps "/" itself from becoming empty.
std::string LocalNormal(const std::string& folder) {
  std::string n = std::filesystem::path(folder).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// A new name stays in its folder: no separators, not "." or "..".
bool IsPlainName(const std::string& name) {
  // Just the exact names "." and ".." are refused; ".config" or "a..b" pass.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// "/etc/hosts" gives "/etc" and "/" gives "/" again. A bare name without a parent comes back as it
// is, so the result is empty only for an empty path.
std::string FolderOf(const std::string& path) {
  if (IsUncPath(path)) return UncParent(NormalUnc(path));
  std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : path;
}

// Turns a directory entry into a row, with times already made into display text. A folder's size
// is set to 0 rather than the size its stat reports. targetFolder is left alone here;
// TransferFolder fills it in afterwards.
FileItem ItemFromEntry(const std::string& folder, const DirEntry& e) {
  FileItem f;
  f.name = e.name;
  f.fullPath = JoinFolder(folder, e.name);
  f.isFolder = e.isFolder ? 1 : 0;
  f.size = e.isFolder ? 0 : e.stat.size;
  f.typeName = e.isFolder ? kFolderTypeName : S(TypeNameOf(e.name));
  f.modified = FileTimeText(static_cast<time_t>(e.stat.modified));
  f.created = FileTimeText(static_cast<time_t>(e.stat.created));
  f.accessed = FileTimeText(static_cast<time_t>(e.stat.accessed));
  return f;
}

// A stable sort leaves entries that ListsBefore ranks as equal in the order the source listed
// them.
void SortItems(std::vector<FileItem>& items) { std::stable_sort(items.begin(), items.end(), ListsBefore); }

// The row of one entry as a listing would show it; false when it cannot be read.
bool ItemOf(const std::string& folder, const std::string& name, FileItem& out) {
  // StatPath fills just the stat part, so name and isFolder must be set by hand before
  // ItemFromEntry reads them.
  DirEntry e;
  if (!StatPath(JoinFolder(folder, name), e.stat)) return false;
  e.name = name;
  e.isFolder = e.stat.isFolder;
  out = ItemFromEntry(folder, e);
  return true;
}

// The rows of a folder, or of a host's shares for "\\host". False on failure
// with the platform error in `error`.
bool ListFolder(const std::string& folder, std::vector<FileItem>& out, int& error) {
  // Runs on the GUI thread for local folders and on a job thread for remote ones, so it must not
  // touch widgets. `error` is written on failure alone; callers start it at 0.
  out.clear();
  if (IsUncPath(folder) && UncDepth(folder) == 0) {
    std::vector<std::string> shares;
    if (!VisibleShareNames(UncHost(folder), shares)) {
      error = LastShareError();
      return false;
    }
    // Shares keep the order the host gave them and get no size or times, because there is no stat
    // behind them.
    for (const std::string& name : shares) {
      FileItem f;
      f.name = name;
      f.fullPath = folder + "\\" + name;
      f.isFolder = 1;
      f.typeName = kFolderTypeName;
      out.push_back(std::move(f));
    }
    return true;
  }
  std::vector<DirEntry> entries;
  if (!FileSourceFor(folder).List(folder, entries)) {
    error = LastShareError();
    return false;
  }
  for (const DirEntry& e : entries) out.push_back(ItemFromEntry(folder, e));
  SortItems(out);
  return true;
}

SiteEndpoint LocalEndpoint(const std::string& folder) {
  SiteEndpoint e;
  e.siteName = kLocalHost;
  e.host = kLocalHost;
  e.folder = folder;
  return e;
}

}  // namespace

CFileWnd::CFileWnd(UiContext& ctx, bool local, QWidget* parent)
    : QWidget(parent), ctx_(ctx), local_(local), jobs_(std::make_unique<UiJobs>()) {
  path_ = new QLineEdit(this);
  path_->setObjectName(IdName(kIdPathBox));
  browse_ = new QPushButton(QString::fromUtf8("浏览"), this);
  browse_->setObjectName(IdName(kIdBrowse));
  browse_->setEnabled(local_);  // remote panes browse in their list
  go_ = new QPushButton(QString::fromUtf8("转到"), this);
  go_->setObjectName(IdName(kIdGo));
  list_ = new CFileListCtrl(ctx_.settings, this);
  filter_ = MakeFilterBox(QString::fromUtf8("筛选文件名"), this);
  filter_->setMaximumWidth(160);
  filter_->setToolTip(QString::fromUtf8("只显示名称或类型含有这些词的文件(以空格分隔)"));
  // Filtering happens in the list on the rows it already has; typing in the box starts no new
  // listing.
  connect(filter_, &QLineEdit::textChanged, list_, &CFileListCtrl::SetFilter);

  auto* top = new QHBoxLayout;
  top->addWidget(path_, 1);
  top->addWidget(browse_);
  top->addWidget(go_);
  top->addWidget(filter_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(top);
  layout->addWidget(list_, 1);

  connect(go_, &QPushButton::clicked, this, &CFileWnd::GoToTyped);
  connect(path_, &QLineEdit::returnPressed, this, &CFileWnd::GoToTyped);
  connect(browse_, &QPushButton::clicked, this, &CFileWnd::Browse);
  connect(list_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& row) { ActivateRow(row); });
  connect(list_, &CFileListCtrl::urlsDropped, this, &CFileWnd::DropUrls);
  connect(list_, &CFileListCtrl::rowsDropped, this, &CFileWnd::DropRows);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    const QModelIndex row = list_->indexAt(pos);
    // A right click on an unselected row selects that row alone. A click inside an existing
    // selection leaves it whole, so the menu can act on several files.
    QItemSelectionModel* sel = list_->selectionModel();
    if (row.isValid() && !sel->isRowSelected(row.row(), {}))
      sel->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // CurrentRow looks at the current index first, so it has to follow the click too; otherwise
    // Open and the folder transfer would act on an earlier row. NoUpdate leaves the selection as
    // it is.
    if (row.isValid()) sel->setCurrentIndex(row, QItemSelectionModel::NoUpdate);
    auto menu = BuildContextMenu(row);
    menu->exec(list_->viewport()->mapToGlobal(pos));
  });
  connect(&ctx_.sink, &QtNoticeSink::taskNotice, this,
          [this](int code, std::shared_ptr<CTask> task) { OnTaskNotice(code, task); });
  // The list sees the keys, but mouse presses on rows arrive at its viewport, so both are watched.
  // The path box is watched to tell when this pane becomes the active one.
  list_->installEventFilter(this);
  list_->viewport()->installEventFilter(this);
  path_->installEventFilter(this);

  // A local pane counts as connected from the start. It opens the saved folder if that is still a
  // directory, else the home folder; the error_code form keeps is_directory from throwing on an
  // unreadable path.
  if (local_) {
    endpoint_ = LocalEndpoint({});
    connected_ = true;
    std::error_code ec;
    const std::string start = ctx_.settings.localPath;
    ShowFolder(!start.empty() && std::filesystem::is_directory(start, ec) ? start
                                                                          : S(QDir::homePath()));
  }
}

CFileWnd::~CFileWnd() {
  // Threads only post to this window; waiting here keeps them from outliving
  // the engine objects they use.
  jobs_.reset();
}

void CFileWnd::SetPeerSource(std::function<CFileWnd*()> peer) { peer_ = std::move(peer); }

bool CFileWnd::OpenSite(const std::string& host, const std::string& user,
                        const std::string& password) {
  if (local_ || host.empty()) return false;
  SiteEndpoint e;
  e.siteName = host;
  // The first saved site with exactly this host supplies the remaining fields. Host, user,
  // password and type are then overwritten from the call, so they must be set after this loop.
  for (const SiteRecord& s : ctx_.sites->Sites())
    if (s.host == host) {
      e = s;
      break;
    }
  e.host = host;
  e.user = CredentialText(user);
  e.password = CredentialText(password);
  e.siteType = kSiteTypeSmb;
  endpoint_ = e;
  connected_ = true;
  // Path and rows change before the listing is asked for, so no rows of an earlier site stay on
  // view while the thread runs. ShowFolder also raises the generation, which drops a listing of
  // the earlier site still under way.
  folder_ = "\\\\" + host;
  path_->setText(U(folder_));
  list_->SetItems({}, false);
  ShowFolder(folder_);
  return true;
}

// endpoint_.folder is not kept up to date while browsing; folder_ is the value to trust, so it is
// put in here.
SiteEndpoint CFileWnd::Endpoint() const {
  SiteEndpoint e = endpoint_;
  e.folder = folder_;
  return e;
}

// A share's root has a parent row, leading to the host's share list; the share list itself has
// none.
bool CFileWnd::HasParentRow() const {
  if (local_) return folder_ != "/";
  return IsShareFolder(folder_);
}

// At "\\host" the folder is its own parent, so going up cannot leave the site.
std::string CFileWnd::ParentOf(const std::string& folder) const {
  if (local_) return FolderOf(folder);
  return IsShareFolder(folder) ? FolderOf(folder) : folder;
}

void CFileWnd::GoUp() {
  if ((local_ || connected_) && HasParentRow()) ShowFolder(ParentOf(folder_));
}

void CFileWnd::ShowFolder(const std::string& requested) {
  if (local_) {
    std::error_code ec;
    // Relative paths and paths that are no directory are refused without a message; the path box
    // goes back to the folder still shown.
    if (!std::filesystem::path(requested).is_absolute() || !std::filesystem::is_directory(requested, ec)) {
      path_->setText(U(folder_));
      return;
    }
    std::vector<FileItem> items;
    int error = 0;
    // This copy matters: `requested` may refer to folder_ itself (Refresh) or to a row's fullPath
    // (ActivateRow), and both are overwritten below.
    const std::string folder = LocalNormal(requested);
    if (!ListFolder(folder, items, error)) {
      path_->setText(U(folder_));
      ShowListError(folder, error);
      return;
    }
    // folder_ has to be set before ShowItems, because HasParentRow reads it to decide on the
    // parent row.
    folder_ = folder;
    path_->setText(U(folder_));
    ShowItems(std::move(items));
    return;
  }
  if (!connected_) return;
  const std::string folder = NormalUnc(requested);
  // A pane shows the site it is connected to, nothing else.
  if (!IsUncPath(folder) || !SameHost(UncHost(folder), endpoint_.host)) {
    path_->setText(U(folder_));
    return;
  }
  // Listings may finish in a different order than they were asked for. If requests 4 and 5 are
  // both running, the result of 4 finds the counter at 5 and is dropped, so a slow old folder
  // cannot replace a newer one. The counter is touched on the GUI thread alone.
  const unsigned generation = ++listGeneration_;
  // The outer function runs on the thread and only passes `this` along; members are read in the
  // function it returns.
  RunJob([this, folder, generation]() -> std::function<void()> {
    std::vector<FileItem> items;
    int error = 0;
    bool ok = ListFolder(folder, items, error);
    return [this, folder, generation, ok, error, items = std::move(items)]() mutable {
      if (generation != listGeneration_) return;  // a later listing was asked for
      if (!ok) {
        ShowListError(folder, error);
        // A share folder that fails leaves the present rows and path in place. A host whose shares
        // cannot be listed is still shown, with no rows, so the pane stays on the site and a
        // refresh can try again.
        if (UncDepth(folder) != 0) {
          path_->setText(U(folder_));
          return;
        }
        items.clear();
      }
      folder_ = folder;
      path_->setText(U(folder_));
      ShowItems(std::move(items));
    };
  });
}

// The parent row follows from folder_, so callers set that first.
void CFileWnd::ShowItems(std::vector<FileItem> items) { list_->SetItems(std::move(items), HasParentRow()); }

void CFileWnd::ShowListError(const std::string& folder, int error) {
  // Both denial codes get a fixed message and no log line; other errors are logged with the folder
  // and shown with advice.
  if (error == EACCES || error == EPERM) return Message(kMsgAccessDenied);
  ctx_.log->Write("无法打开目录[" + folder + "]:" + ErrorLogText(error), kLevelErr);
  Message(("无法打开目录:" + ErrorAdvice(error)).c_str());
}

// A refresh is an ordinary listing with its own generation, so it also overtakes one already
// running.
void CFileWnd::Refresh() {
  if (local_ || connected_) ShowFolder(folder_);
}

void CFileWnd::Message(const char* text, const char* title) { ctx_.sink.ShowMessage(text, title); }

bool CFileWnd::Busy() const { return jobs_->Busy(); }

// `work` runs off the GUI thread and may return a function for the GUI thread to run. That
// function is wrapped so that it does nothing once the pane is retired.
void CFileWnd::RunJob(UiJobs::Work work) {
  jobs_->Run(this, [this, work = std::move(work)]() -> std::function<void()> {
    std::function<void()> deliver = work();
    // Jobs with nothing to show return an empty function. Wrapping it would end in calling an
    // empty std::function, which throws.
    if (!deliver) return {};
    // Read on the GUI thread, where the result is shown.
    return [this, deliver = std::move(deliver)] {
      if (!retired_) deliver();
    };
  });
}

void CFileWnd::Retire() {
  retired_ = true;
  hide();
  // Without this a hidden pane would go on refreshing on task notices, and so start new jobs and
  // put off its own end.
  disconnect(&ctx_.sink, nullptr, this, nullptr);
  // Checks every 100 ms whether the jobs are done, so the destructor then has no thread left to
  // wait for. deleteLater is needed because the timer is a child of the window it ends.
  auto* poll = new QTimer(this);
  connect(poll, &QTimer::timeout, this, [this] {
    if (!Busy()) deleteLater();
  });
  poll->start(100);
}

// Falls back to the first selected row when there is a selection but no current index.
QModelIndex CFileWnd::CurrentRow() const {
  const QModelIndex row = list_->currentIndex();
  if (row.isValid()) return row;
  const QModelIndexList sel = list_->selectionModel()->selectedRows();
  return sel.isEmpty() ? QModelIndex() : sel.front();
}

// ---- adding tasks ----

bool CFileWnd::CheckTransferSides(SiteEndpoint& from, SiteEndpoint& to, int& direction) {
  CFileWnd* peer = peer_ ? peer_() : nullptr;
  CFileWnd* remote = local_ ? peer : this;
  // One side has to be local and the other a connected remote pane; two panes of the same kind
  // fail the last test. The peer is asked for anew on each call, as the pane opposite can change.
  if (!remote || remote->IsLocal() || !remote->IsConnected() || !peer || peer->IsLocal() == local_) {
    Message(kMsgConnectFirst);
    return false;
  }
  if (!IsShareFolder(remote->Folder())) {
    Message(kMsgPickShareFolder);
    return false;
  }
  // This pane is the source whichever side it is on, so a local pane uploads and a remote one
  // downloads.
  from = Endpoint();
  to = peer->Endpoint();
  direction = local_ ? kDirectionUpload : kDirectionDownload;
  return true;
}

void CFileWnd::AddItems(const std::vector<FileItem>& items, AddKind kind) {
  SiteEndpoint from, to;
  int direction = 0;
  if (!CheckTransferSides(from, to, direction)) return;
  // Folders alone are not enough for a task. Urgent and planned adds say so, while a plain add
  // gets past this point and ends quietly further down.
  const bool anyFile = std::any_of(items.begin(), items.end(), [](const FileItem& f) { return !f.isFolder; });
  if (kind != AddKind::Plain && !anyFile) return Message(kMsgPickFile);
  AddOptions o;
  o.autoStart = ctx_.settings.autoStart != 0;
  o.urgent = kind == AddKind::Urgent ? 1 : 0;
  // The dialog sets either a repeat interval or a start time, not both; cancelling it adds
  // nothing.
  if (kind == AddKind::Planned) {
    CPlanTimeDlg dlg(this);
    if (dlg.exec() != QDialog::Accepted) return;
    if (dlg.IsLoop())
      o.loopInterval = dlg.LoopSeconds();
    else
      o.planTime = CalendarTime::FromTime(dlg.PlanTime());
  }
  if (!anyFile) return;
  // Done before the job starts, so the gate is already set when the queue receives the files.
  ctx_.queue->RunGate().Set();
  ctx_.gateway->ArmHeartbeat();
  // The job takes the queue pointer and copies of the rest, not `this`. The queue must outlive the
  // job, which is why the destructor waits for the threads.
  TaskQueue* queue = ctx_.queue.get();
  RunJob([queue, items, from, to, direction, o]() -> std::function<void()> {
    queue->AddFiles(items, from, to, direction, o);
    return {};
  });
}

void CFileWnd::AddTasks() { AddItems(list_->SelectedItems(), AddKind::Plain); }
void CFileWnd::AddUrgentTasks() { AddItems(list_->SelectedItems(), AddKind::Urgent); }
void CFileWnd::AddPlannedTasks() { AddItems(list_->SelectedItems(), AddKind::Planned); }

void CFileWnd::TransferFolder() {
  const FileItem* f = list_->ItemAt(CurrentRow());
  if (!f || !f->isFolder) return;
  SiteEndpoint from, to;
  int direction = 0;
  if (!CheckTransferSides(from, to, direction)) return;
  AddOptions o;
  o.autoStart = ctx_.settings.autoStart != 0;
  ctx_.queue->RunGate().Set();
  ctx_.gateway->ArmHeartbeat();
  TaskQueue* queue = ctx_.queue.get();
  ActivityLog* log = ctx_.log.get();
  // Copied because `f` points into the list's rows, which a later listing may replace while the
  // job runs.
  const FileItem folder = *f;
  RunJob([queue, log, folder, from, to, direction, o]() -> std::function<void()> {
    // The folder keeps its name on the other side: "pics" sent to "\\nas\docs" gets the root
    // "\\nas\docs\pics". The root is made first, and if that fails nothing is walked or queued.
    const std::string root = JoinFolder(to.folder, folder.name);
    if (!MakeFolderWithRetry(FileSourceFor(root), root)) {
      log->Write("创建目录[" + root + "]失败:" + ErrorLogText(LastShareError()), kLevelErr);
      return {};
    }
    std::vector<WalkedFile> walked;
    WalkTree(FileSourceFor(folder.fullPath), folder.fullPath, FileSourceFor(root), root, walked);
    std::vector<FileItem> files;
    // The files come from many subfolders, so each carries its own target folder instead of
    // relying on the one in `to`.
    for (const WalkedFile& w : walked) {
      FileItem f = ItemFromEntry(w.folder, w.entry);
      f.targetFolder = w.targetFolder;
      files.push_back(std::move(f));
    }
    // The source endpoint must name the folder being sent; `from` still names the folder shown,
    // one level above it.
    SiteEndpoint source = from;
    source.folder = folder.fullPath;
    if (!files.empty()) queue->AddFiles(files, source, to, direction, o);
    return {};
  });
}

// Files from the file browser go straight to this remote pane as an upload, so the peer pane is
// not consulted.
void CFileWnd::DropUrls(const QList<QUrl>& urls) {
  emit activated();
  if (local_) return Message(kMsgNoDropOnLocal);
  if (!connected_) return Message(kMsgConnectFirst);
  if (!IsShareFolder(folder_)) return Message(kMsgPickShareFolder);
  std::vector<std::string> paths;
  // Links and other URLs that are not local files are left out; if nothing remains, the drop ends
  // quietly.
  for (const QUrl& u : urls)
    if (u.isLocalFile()) paths.push_back(S(u.toLocalFile()));
  if (paths.empty()) return;
  AddOptions o;
  o.autoStart = ctx_.settings.autoStart != 0;
  ctx_.queue->RunGate().Set();
  ctx_.gateway->ArmHeartbeat();
  TaskQueue* queue = ctx_.queue.get();
  const SiteEndpoint to = Endpoint();
  RunJob([queue, paths, to, o]() -> std::function<void()> {
    // One add per source folder, so each task names the folder it came from.
    std::map<std::string, std::vector<FileItem>> byFolder;
    // Dropping /a/x, /a/y and /b/z gives two adds, one for /a with two files and one for /b. A
    // path that cannot be read is skipped and the others still go.
    for (const std::string& p : paths) {
      FileStat st;
      if (!StatPath(p, st)) continue;
      DirEntry e;
      e.name = std::filesystem::path(p).filename().string();
      e.isFolder = st.isFolder;
      e.stat = st;
      const std::string folder = FolderOf(p);
      byFolder[folder].push_back(ItemFromEntry(folder, e));
    }
    for (auto& [folder, files] : byFolder)
      queue->AddFiles(files, LocalEndpoint(folder), to, kDirectionUpload, o);
    return {};
  });
}

void CFileWnd::DropRows(QObject* source) {
  CFileWnd* from = nullptr;
  // The search starts at `source` itself, so a pane and any widget inside it both lead to the
  // pane.
  for (QObject* o = source; o && !from; o = o->parent()) from = qobject_cast<CFileWnd*>(o);
  if (!from || from == this) return;
  // Rows go only to the pane on the other side of their own pane.
  CFileWnd* target = from->peer_ ? from->peer_() : nullptr;
  if (target != this) return;
  // The pane the rows came from does the adding, so CheckTransferSides works out the direction
  // from its side.
  from->AddItems(from->list_->SelectedItems(), AddKind::Plain);
}

// ---- opening ----

void CFileWnd::ActivateRow(const QModelIndex& row) {
  if (!row.isValid()) return;
  // Tested before ItemAt, which gives nullptr for the parent row and would make the click do
  // nothing.
  if (list_->IsParentRow(row)) return ShowFolder(ParentOf(folder_));
  const FileItem* f = list_->ItemAt(row);
  if (!f) return;
  if (f->isFolder) return ShowFolder(f->fullPath);
  if (ctx_.settings.doubleClickAdds) AddItems({*f}, AddKind::Plain);
}

// Unlike a double click, Enter never adds a task: on a file it does nothing, whatever the settings
// say.
void CFileWnd::OpenCurrent() {
  const QModelIndex row = CurrentRow();
  if (!row.isValid()) return;
  const FileItem* f = list_->ItemAt(row);
  if (list_->IsParentRow(row) || (f && f->isFolder)) ActivateRow(row);
}

void CFileWnd::GoToTyped() {
  emit activated();
  ShowFolder(S(path_->text().trimmed()));
}

void CFileWnd::Browse() {
  if (!local_) return;
  QString picked = QFileDialog::getExistingDirectory(this, QString::fromUtf8("目录浏览"), U(folder_));
  if (!picked.isEmpty()) ShowFolder(S(picked));
}

// The desktop opener takes paths and URLs but not UNC text, so a share folder is turned into a URL
// first.
std::vector<std::string> CFileWnd::ContainingFolderCommand(const std::string& path) {
  std::string folder = FolderOf(path);
  if (IsUncPath(folder)) folder = UncToUrl(folder);
  return {"xdg-open", folder};
}

void CFileWnd::OpenContaining() {
  // On the parent row or with no row there is no item, and the folder shown is opened instead.
  const FileItem* f = list_->ItemAt(CurrentRow());
  std::vector<std::string> cmd;
  if (f) {
    cmd = ContainingFolderCommand(f->fullPath);
  } else {
    cmd = {"xdg-open", IsUncPath(folder_) ? UncToUrl(folder_) : folder_};
  }
  StartDetached(cmd);
}

void CFileWnd::ShowProperties() {
  // A copy of the selection, so `f` stays valid while the dialog is open even if the list is
  // refreshed behind it.
  auto sel = list_->SelectedItems();
  if (sel.size() != 1) return;
  const FileItem& f = sel.front();
  QDialog dlg(this);
  dlg.setWindowTitle(QString::fromUtf8("属性"));
  auto* form = new QFormLayout(&dlg);
  auto add = [&](const char* label, const std::string& value) {
    auto* v = new QLabel(U(value), &dlg);
    v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QString::fromUtf8(label), v);
  };
  add("名称:", f.name);
  add("类型:", f.typeName);
  add("位置:", FolderOf(f.fullPath));
  // Gives the short size followed by the exact number of bytes; folders get no size line because
  // theirs is stored as 0.
  if (!f.isFolder) add("大小:", SizeText(f.size) + " (" + std::to_string(f.size) + " 字节)");
  add("修改日期:", f.modified);
  add("创建日期:", f.created);
  add("最后访问日期:", f.accessed);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dlg);
  buttons->button(QDialogButtonBox::Ok)->setText(QString::fromUtf8("确定"));
  connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  form->addRow(buttons);
  dlg.exec();
}

// ---- managing files ----

void CFileWnd::DeleteSelected() {
  // The rows are copied before the question is asked, so what gets deleted is what was selected
  // then, even if the list changes meanwhile.
  auto sel = list_->SelectedItems();
  if (sel.empty()) return;
  char text[1024];
  if (sel.size() == 1)
    std::snprintf(text, sizeof text,
                  local_ ? "您确认要删除本地文件\"%s\"吗？" : "您确认要删除远程站点上的文件\"%s\"吗？",
                  sel.front().name.c_str());
  else
    std::snprintf(text, sizeof text, "您确认要删除这%d个文件吗？", static_cast<int>(sel.size()));
  Question q;
  q.text = text;
  q.title = kTitleWarning;
  q.buttons = Buttons::YesNo;
  if (ctx_.sink.Ask(q).answer != Answer::Yes) return;
  ActivityLog* log = ctx_.log.get();
  // Remembered because the user may open another folder while the job runs; Shows compares it with
  // the folder on view when the result arrives.
  const std::string place = folder_;
  RunJob([this, log, sel, place]() -> std::function<void()> {
    int failed = 0;
    std::vector<std::string> removed;
    // One failure does not stop the rest. "\\nas\docs" has depth 1 and counts as a failure without
    // being touched, while "\\nas\docs\a.txt" has depth 2 and is deleted.
    for (const FileItem& f : sel) {
      // A share itself is never emptied from the share list.
      const bool share = IsUncPath(f.fullPath) && UncDepth(NormalUnc(f.fullPath)) < 2;
      if (!share && RemoveTree(FileSourceFor(f.fullPath), f.fullPath, f.isFolder != 0)) {
        log->WriteFileEvent(kFileDelete, place, f.name);
        removed.push_back(f.fullPath);
      } else {
        ++failed;
      }
    }
    return [this, failed, place, removed] {
      // A failure means the listing is out of date: list the folder again.
      if (failed) {
        Message(kMsgCannotDelete);
        return Refresh();
      }
      if (!Shows(place)) return;
      for (const std::string& path : removed) list_->Rows()->Remove(path);
    };
  });
}

void CFileWnd::NewFolder() {
  emit activated();
  if (!local_ && !connected_) return Message(kMsgConnectSite);
  CFloderDlg dlg(QString::fromUtf8(local_ ? "在本地窗口创建目录" : "在远程窗口创建目录"),
                 QString::fromUtf8("目录名称："), QString(), this);
  if (dlg.exec() != QDialog::Accepted) return;
  const std::string name = S(dlg.Name());
  if (!IsPlainName(name)) return Message(kMsgBadName);
  // The second argument is true for a remote pane, so the name is judged by the rules of the side
  // it will be created on.
  if (const std::string why = NameProblem(name, !local_); !why.empty()) return Message(why.c_str());
  ActivityLog* log = ctx_.log.get();
  const std::string place = folder_;
  RunJob([this, log, place, name]() -> std::function<void()> {
    const std::string path = JoinFolder(place, name);
    const bool existed = PathExists(path);
    bool ok = !existed && MakeDirectory(path);
    // When the name was already taken no system call failed, so EEXIST is supplied by hand. `e`
    // has meaning just when `ok` is false.
    const int e = existed ? EEXIST : LastShareError();
    std::string error = ok ? std::string() : "新建目录失败:" + ErrorAdvice(e);
    if (ok)
      log->WriteFileEvent(kFileCreate, place, name);
    else
      log->Write("在[" + place + "]新建目录[" + name + "]失败:" + ErrorLogText(e), kLevelErr);
    FileItem made;
    const bool read = ok && ItemOf(place, name, made);
    return [this, ok, error, place, read, made] {
      if (!ok) {
        Message(error.c_str());
        return Refresh();
      }
      if (!Shows(place)) return;
      // A listing that ran after the folder was made may already hold its row; inserting again
      // would show it twice, so the folder is listed anew instead.
      if (read && list_->Rows()->FindRow(made.fullPath) < 0)
        list_->Rows()->Insert(made);
      else
        Refresh();
    };
  });
}

void CFileWnd::RenameSelected() {
  emit activated();
  auto sel = list_->SelectedItems();
  if (sel.size() != 1) return;
  const FileItem f = sel.front();
  CFloderDlg dlg(QString::fromUtf8("重命名\"%1\"").arg(U(f.name)), QString::fromUtf8("新文件名:"),
                 U(f.name), this);
  if (dlg.exec() != QDialog::Accepted) return;
  const std::string name = S(dlg.Name());
  // An unchanged name ends here; further on it would be found to exist already and be reported as
  // an error.
  if (name == f.name) return;
  if (!IsPlainName(name)) return Message(kMsgBadName);
  if (const std::string why = NameProblem(name, !local_); !why.empty()) return Message(why.c_str());
  ActivityLog* log = ctx_.log.get();
  const std::string place = folder_;
  RunJob([this, log, place, f, name]() -> std::function<void()> {
    const std::string to = JoinFolder(FolderOf(f.fullPath), name);
    // A rename never replaces a file that is already there.
    const bool existed = PathExists(to);
    bool ok = !existed && RenamePath(f.fullPath, to);
    // As for a new folder, an existing target gives EEXIST without a rename having been tried.
    const int e = existed ? EEXIST : LastShareError();
    std::string error = ok ? std::string() : "重命名失败:" + ErrorAdvice(e);
    if (ok)
      log->WriteFileEvent(kFileRename, place, f.name, name);
    else
      log->Write("将[" + f.fullPath + "]重命名为[" + name + "]失败:" + ErrorLogText(e), kLevelErr);
    FileItem renamed;
    const bool read = ok && ItemOf(FolderOf(f.fullPath), name, renamed);
    // The row is still filed under its old path, so that path is kept to find it. If the old row
    // is gone or the new entry cannot be read, the folder is listed again.
    return [this, ok, error, place, from = f.fullPath, read, renamed] {
      if (!ok) {
        Message(error.c_str());
        return Refresh();
      }
      if (!Shows(place)) return;
      // The row keeps its place until the next listing sorts it.
      if (!read || !list_->Rows()->Replace(from, renamed)) Refresh();
    };
  });
}

// ---- menu, keys, notices ----

std::unique_ptr<QMenu> CFileWnd::BuildContextMenu(const QModelIndex& under) {
  auto menu = std::make_unique<QMenu>(this);
  const bool parentRow = list_->IsParentRow(under);
  const FileItem* f = list_->ItemAt(under);
  // The parent row has no item and is tested separately. Over empty space this is false, so the
  // add commands stay enabled and act on the selection.
  const bool folderUnder = parentRow || (f && f->isFolder);
  const int selected = list_->SelectedCount();
  struct Entry {
    const char* text;
    int id;
    bool shown;
    bool enabled;
  };
  // The text after the tab is only shown as the shortcut; the keys themselves are handled in
  // eventFilter and must be changed there too.
  const Entry entries[] = {
      {"打开\t&Enter", kCmdOpen, folderUnder, true},
      {"传输该文件夹", kCmdTransferFolder, f && f->isFolder, true},
      {"添加任务\t&Ctrl+Enter", kCmdAddTask, true, !folderUnder},
      {"添加紧急任务(任务将以最高优先级发送)", kCmdAddUrgent, true, !folderUnder},
      {"添加计划任务", kCmdAddPlanned, true, !folderUnder},
      {"刷新\t&F5", kCmdRefresh, true, true},
      {"删除\t&Delete", kCmdDelete, true, f != nullptr},
      {"新建文件夹", kCmdNewFolder, true, true},
      {"打开所在文件夹", kCmdOpenContaining, true, true},
      {"重命名\t&F2", kCmdRename, true, selected == 1},
      {"属性", kCmdProperties, true, selected == 1},
  };
  for (const Entry& e : entries) {
    if (!e.shown) continue;
    QAction* a = menu->addAction(QString::fromUtf8(e.text));
    a->setObjectName(IdName(e.id));
    a->setData(e.id);
    a->setEnabled(e.enabled);
    // Copied because `e` refers to the local table, which is gone by the time an entry is chosen.
    const int id = e.id;
    connect(a, &QAction::triggered, this, [this, id] {
      switch (id) {
        case kCmdOpen: OpenCurrent(); break;
        case kCmdTransferFolder: TransferFolder(); break;
        case kCmdAddTask: AddTasks(); break;
        case kCmdAddUrgent: AddUrgentTasks(); break;
        case kCmdAddPlanned: AddPlannedTasks(); break;
        case kCmdRefresh: Refresh(); break;
        case kCmdDelete: DeleteSelected(); break;
        case kCmdNewFolder: NewFolder(); break;
        case kCmdOpenContaining: OpenContaining(); break;
        case kCmdRename: RenameSelected(); break;
        case kCmdProperties: ShowProperties(); break;
        default: break;
      }
    });
  }
  return menu;
}

bool CFileWnd::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::MouseButtonPress:
      emit activated();
      break;
    case QEvent::KeyPress: {
      // Keys in the path box pass through, so Backspace and Delete edit its text there instead of
      // moving up or deleting files.
      if (watched != list_) break;
      auto* k = static_cast<QKeyEvent*>(event);
      const bool ctrl = k->modifiers() & Qt::ControlModifier;
      switch (k->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
          ctrl ? AddTasks() : OpenCurrent();
          return true;
        case Qt::Key_F5: Refresh(); return true;
        case Qt::Key_Delete: DeleteSelected(); return true;
        case Qt::Key_Backspace:
          // The break leads to the base class, so Ctrl+Backspace reaches the list as usual. In the
          // same way Up without Alt still moves the cursor.
          if (k->modifiers() != Qt::NoModifier) break;
          GoUp();
          return true;
        case Qt::Key_Up:
          if (k->modifiers() != Qt::AltModifier) break;
          GoUp();
          return true;
        case Qt::Key_F2: RenameSelected(); return true;
        default: break;
      }
      break;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void CFileWnd::OnTaskNotice(int code, const std::shared_ptr<CTask>& task) {
  if ((code != kNoticeRefreshAfterDone && code != kNoticeRefreshAfterStop) || !task) return;
  // The receiving side refreshes: the remote pane of an upload, the local
  // pane of a download.
  if (task->direction == kDirectionUpload) {
    // Only the host is compared, not the folder, so an upload to another folder of the same site
    // refreshes this pane as well. noPaneRefresh lets a task opt out.
    if (!local_ && connected_ && !task->noPaneRefresh && SameHost(task->destination.host, endpoint_.host))
      Refresh();
  } else if (local_) {
    // The local pane lists its folder again after any download, whether or not the file landed
    // there.
    Refresh();
  }
}

}  // namespace hadlex::ui
