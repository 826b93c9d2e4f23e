#include "log_wnd.h"

#include <QAction>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <set>
#include <string_view>

#include "column_fit.h"
#include "notices.h"
#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

constexpr auto kRelistInterval = std::chrono::milliseconds(1000);
constexpr const char* kMsgWaitForLoad = "等待之前选择的日志文件载入完成后再选择新的日志文件,请稍后...";
constexpr const char* kMsgChooseFileToClear = "请在左侧选择一个要清空的日志文件。";

struct LevelBoxSpec {
  const char* text;
  const char* name;
  int ClientSettings::*setting;
};
// Indexed by level.
const LevelBoxSpec kBoxes[4] = {
    {"LOG", "checkLog", &ClientSettings::showLog},
    {"ERROR", "checkError", &ClientSettings::showErr},
    {"WARNING", "checkWarning", &ClientSettings::showWar},
    {"SYSTEM", "checkSystem", &ClientSettings::showSys},
};

// The level a row's text is tagged with; -1 for a row without a tag.
int TagLevel(std::string_view text) {
  // The index of the tag found is also the index into kBoxes and boxes_, so a tagged row maps
  // straight to its check box.
  for (int level = 0; level < 4; ++level)
    if (text.starts_with(LevelTag(level))) return level;
  return -1;
}

// LevelColour packs red, green and blue from the high byte down: 0xFF8000 would give 255, 128, 0.
// Rows without a tag are black.
QColor RowColour(int tag) {
  if (tag < 0) return Qt::black;
  unsigned c = LevelColour(tag);
  return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

// Identity of an entry when a load is merged with live entries. The separator keeps the end of the
// time from running into the level digit.
std::string EntryKey(const LogEntry& e) { return e.time + '\x1f' + std::to_string(e.level) + e.text; }

}  // namespace

CLogWnd::CLogWnd(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName("logWnd");
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  tree_ = new QTreeWidget(splitter);
  tree_->setObjectName("logTree");
  tree_->setHeaderHidden(true);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  root_ = new QTreeWidgetItem(tree_, {QString::fromUtf8("所有日志文件")});

  auto* right = new QWidget(splitter);
  auto* boxRow = new QHBoxLayout;
  for (int level : {kLevelLog, kLevelWar, kLevelErr, kLevelSys}) {
    const LevelBoxSpec& spec = kBoxes[level];
    auto* box = new QCheckBox(QString::fromUtf8(spec.text), right);
    box->setObjectName(spec.name);
    box->setChecked(ctx_.settings.*spec.setting != 0);
    connect(box, &QCheckBox::toggled, this, &CLogWnd::RequestRelist);
    boxes_[level] = box;
    boxRow->addWidget(box);
  }
  boxRow->addWidget(new QLabel(QString::fromUtf8("*注:对于高级用户可以选择全部类型日志，普通用户建议只选择LOG。"), right));
  boxRow->addStretch();

  list_ = new QTableWidget(0, 3, right);
  list_->setObjectName("logList");
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setShowGrid(true);
  list_->setWordWrap(false);
  list_->verticalHeader()->hide();
  list_->setHorizontalHeaderLabels(
      {QString::fromUtf8("序号"), QString::fromUtf8("记录时间"), QString::fromUtf8("详细日志信息")});
  const int widths[3] = {40, 150, 500};
  for (int c = 0; c < 3; ++c) list_->horizontalHeader()->resizeSection(c, widths[c]);
  // A time is never cut.
  list_->horizontalHeader()->resizeSection(1, std::max(widths[1], FitWidth(list_, TimeSamples(), {})));
  UseCompactRows(list_, list_->verticalHeader());
  QPalette pal = list_->palette();
  pal.setColor(QPalette::Highlight, QColor(49, 106, 197));
  pal.setColor(QPalette::HighlightedText, Qt::white);
  list_->setPalette(pal);

  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->addLayout(boxRow);
  rightLayout->addWidget(list_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(splitter);

  relistTimer_.setSingleShot(true);
  connect(&relistTimer_, &QTimer::timeout, this, &CLogWnd::Relist);
  connect(tree_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item) { OnNodeChosen(item); });
  connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    BuildTreeMenu()->exec(tree_->viewport()->mapToGlobal(pos));
  });
  connect(&ctx_.sink, &QtNoticeSink::logEntry, this, &CLogWnd::OnEntry);
  Rescan();
}

// The loader uses this object and the log, so it must end first; closing during a load waits for
// the read. A result already posted is dropped with the object.
CLogWnd::~CLogWnd() {
  if (loadThread_.joinable()) loadThread_.join();
}

QCheckBox* CLogWnd::LevelBox(int level) const { return boxes_[NormalLevel(level)]; }

bool CLogWnd::IsToday(const std::string& name) const { return name == ctx_.log->FileName() + ".log"; }

void CLogWnd::showEvent(QShowEvent* event) {
  Rescan();
  QWidget::showEvent(event);
}

// Moves the highlight without loading anything: the blocker keeps currentItemChanged from reaching
// ChooseFile. A name that is not in the tree clears the selection.
void CLogWnd::SelectNode(const std::string& name) {
  QTreeWidgetItem* want = nullptr;
  for (int i = 0; i < root_->childCount(); ++i)
    if (root_->child(i)->text(0).toStdString() == name) want = root_->child(i);
  QSignalBlocker block(tree_);
  tree_->setCurrentItem(want);
}

// The choice is remembered by name because every file item is deleted and made anew. Signals stay
// blocked meanwhile, or the current item changing during the rebuild would start a load.
void CLogWnd::Rescan() {
  std::string chosen;
  if (QTreeWidgetItem* cur = tree_->currentItem(); cur && cur != root_) chosen = cur->text(0).toStdString();
  ctx_.log->ScanFiles();
  QSignalBlocker block(tree_);
  qDeleteAll(root_->takeChildren());
  // Today's file is listed before its first flush has written it.
  std::vector<std::string> names = ctx_.log->LogFiles();
  std::string today = ctx_.log->FileName() + ".log";
  if (std::find(names.begin(), names.end(), today) == names.end()) names.push_back(today);
  for (const std::string& name : names) new QTreeWidgetItem(root_, {QString::fromStdString(name)});
  root_->setExpanded(true);
  if (!chosen.empty()) SelectNode(chosen);
}

void CLogWnd::OnNodeChosen(QTreeWidgetItem* item) {
  if (!item || item == root_) return;
  ChooseFile(item->text(0).toStdString());
}

void CLogWnd::ChooseFile(const std::string& name) {
  // The tree has already moved to the new node, so the highlight is put back on the file still
  // loading.
  if (loading_) {
    ctx_.sink.ShowMessage(kMsgWaitForLoad, kTitleInfo);
    SelectNode(loadingFile_);
    return;
  }
  loading_ = true;
  loadingFile_ = name;
  liveDuringLoad_.clear();
  // The last loader has already posted its result, so this wait is short. It is needed because
  // assigning to a thread that is still joinable ends the program.
  if (loadThread_.joinable()) loadThread_.join();
  ActivityLog* log = ctx_.log.get();
  std::filesystem::path path = log->Folder() / name;
  bool today = IsToday(name);
  loadThread_ = std::thread([this, log, path, today, name] {
    // Entries still pending belong to today's file as much as its lines.
    if (today) log->Flush();
    std::vector<LogEntry> entries;
    log->LoadFile(path, entries);
    // The window joins this thread before it goes.
    QMetaObject::invokeMethod(
        this, [this, name, entries = std::move(entries)]() mutable { OnLoaded(name, std::move(entries)); },
        Qt::QueuedConnection);
  });
}

// Runs on the GUI thread once the file is read. For today's file, an entry logged during the load
// may be both in the file and in liveDuringLoad_, so the two are merged without doubling it.
void CLogWnd::OnLoaded(const std::string& name, std::vector<LogEntry> entries) {
  loading_ = false;
  if (IsToday(name)) {
    // Live entries seen during the load that the file does not hold yet.
    std::multiset<std::string> inFile;
    if (!liveDuringLoad_.empty())
      for (const auto& e : entries)
        if (e.time >= liveDuringLoad_.front().time) inFile.insert(EntryKey(e));
    // Each match uses up one copy in the file, so repeated equal entries are counted properly.
    // With A, A, B live and one A in the file, the first A is dropped and the second A and B are
    // appended, in order of arrival.
    for (auto& e : liveDuringLoad_) {
      auto it = inFile.find(EntryKey(e));
      if (it != inFile.end())
        inFile.erase(it);
      else
        entries.push_back(std::move(e));
    }
  }
  liveDuringLoad_.clear();
  currentFile_ = name;
  entries_ = std::move(entries);
  Relist();
}

// While today's file loads, an entry is kept aside for the merge and may also go to the list now
// on screen; OnLoaded replaces that list. With an older file shown, live entries are not listed.
void CLogWnd::OnEntry(const LogEntry& entry) {
  if (loading_ && IsToday(loadingFile_)) liveDuringLoad_.push_back(entry);
  if (!currentFile_.empty() && !IsToday(currentFile_)) return;
  entries_.push_back(entry);
  if (Shown(entry)) AppendRow(entries_.size() - 1);
}

// Goes by the tag in the text, not by the level field. Untagged rows have no box and stay visible.
bool CLogWnd::Shown(const LogEntry& e) const {
  int tag = TagLevel(e.text);
  return tag < 0 || boxes_[tag]->isChecked();
}

void CLogWnd::AppendRow(size_t i) {
  const LogEntry& e = entries_[i];
  int row = list_->rowCount();
  list_->insertRow(row);
  QColor colour = RowColour(TagLevel(e.text));
  const QString texts[3] = {QString::number(i + 1), QString::fromStdString(e.time), QString::fromStdString(e.text)};
  for (int c = 0; c < 3; ++c) {
    auto* item = new QTableWidgetItem(texts[c]);
    item->setForeground(colour);
    if (c == 2) item->setToolTip(texts[c]);  // a long entry is whole here
    list_->setItem(row, c, item);
  }
}

// With the last relist 300 ms ago, the timer is set for 700 ms. Further toggles before it fires
// need nothing, since Relist reads the boxes as they are then.
void CLogWnd::RequestRelist() {
  auto since = std::chrono::steady_clock::now() - lastRelist_;
  if (since >= kRelistInterval) {
    Relist();
  } else if (!relistTimer_.isActive()) {
    relistTimer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(kRelistInterval - since));
  }
}

void CLogWnd::Relist() {
  // A direct call also covers a pending request, so the timer would only repeat the work.
  relistTimer_.stop();
  lastRelist_ = std::chrono::steady_clock::now();
  list_->setUpdatesEnabled(false);
  list_->setRowCount(0);
  for (size_t i = 0; i < entries_.size(); ++i)
    if (Shown(entries_[i])) AppendRow(i);
  list_->setUpdatesEnabled(true);
}

std::unique_ptr<QMenu> CLogWnd::BuildTreeMenu() {
  auto menu = std::make_unique<QMenu>(this);
  QAction* clear = menu->addAction(QString::fromUtf8("清空"));
  clear->setData(kIdClearFile);
  clear->setObjectName(IdName(kIdClearFile));
  connect(clear, &QAction::triggered, this, &CLogWnd::ClearSelectedFile);
  return menu;
}

void CLogWnd::ClearSelectedFile() {
  QTreeWidgetItem* cur = tree_->currentItem();
  if (!cur || cur == root_) {
    ctx_.sink.ShowMessage(kMsgChooseFileToClear, kTitleInfo);
    return;
  }
  std::string name = cur->text(0).toStdString();
  ctx_.log->ClearFile(name);
  // An empty currentFile_ means the live view, whose entries belong to today's file, so clearing
  // that file empties the list too.
  if (name == currentFile_ || (currentFile_.empty() && IsToday(name))) {
    entries_.clear();
    list_->setRowCount(0);
  }
}

}  // namespace hadlex::ui
