#include "file_rows_model.h"

#include <algorithm>

#include "file_list_ctrl.h"
#include "platform/smb_share.h"
#include "task.h"
#include "ui_widgets.h"

namespace hadlex::ui {

namespace {
QString U(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// A folder "z" comes before a file "A", because the kind is compared first. Names that differ only
// in case count as equal, so neither comes before the other.
bool ListsBefore(const FileItem& a, const FileItem& b) {
  if (a.isFolder != b.isFolder) return a.isFolder > b.isFolder;
  return QString::compare(U(a.name), U(b.name), Qt::CaseInsensitive) < 0;
}

CFileRowsModel::CFileRowsModel(QStringList titles, QObject* parent)
    : QAbstractTableModel(parent), titles_(std::move(titles)) {}

int CFileRowsModel::rowCount(const QModelIndex& parent) const {
  // A table has no rows under a row, hence 0 for a valid parent. Three items with the parent row
  // shown give 4.
  return parent.isValid() ? 0 : First() + static_cast<int>(items_.size());
}

int CFileRowsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(titles_.size());
}

QString CFileRowsModel::Text(const FileItem& f, int column) const {
  switch (column) {
    case kColName: {
      // A host's shares read as their full name, \\host\share.
      const bool share = f.isFolder && IsUncPath(f.fullPath) && UncDepth(f.fullPath) == 1;
      return U(share ? f.fullPath : f.name);
    }
    case kColSize: return f.isFolder ? QString() : U(SizeText(f.size));
    case kColType: return U(f.typeName);
    case kColModified: return U(f.modified);
    case kColCreated: return U(f.created);
    case kColAccessed: return U(f.accessed);
    default: return {};
  }
}

QVariant CFileRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  // The tooltip holds the whole text where a column cuts it.
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  if (IsParentRow(index.row()))
    return index.column() == kColName && role == Qt::DisplayRole ? QString::fromUtf8(kParentRowText) : QVariant();
  return Text(items_[static_cast<size_t>(index.row() - First())], index.column());
}

QVariant CFileRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < titles_.size())
    return titles_[section];
  return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags CFileRowsModel::flags(const QModelIndex& index) const {
  // The invalid index stands for the empty area of the view, which takes drops; the rows
  // themselves lack the drop flag.
  if (!index.isValid()) return Qt::ItemIsDropEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

void CFileRowsModel::SetItems(std::vector<FileItem> items, bool withParent) {
  beginResetModel();
  items_ = std::move(items);
  hasParent_ = withParent;
  endResetModel();
}

int CFileRowsModel::FindRow(const std::string& fullPath) const {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const FileItem& f) { return f.fullPath == fullPath; });
  return it == items_.end() ? -1 : First() + static_cast<int>(it - items_.begin());
}

const FileItem* CFileRowsModel::ItemAt(int row) const {
  // With the parent row shown, row 0 gives -1 and so nullptr, and row 1 gives item 0.
  const int i = row - First();
  if (row < 0 || i < 0 || i >= static_cast<int>(items_.size())) return nullptr;
  return &items_[static_cast<size_t>(i)];
}

bool CFileRowsModel::Replace(const std::string& fullPath, FileItem item) {
  const int row = FindRow(fullPath);
  if (row < 0) return false;
  items_[static_cast<size_t>(row - First())] = std::move(item);
  // The row keeps its place even if the new name would sort elsewhere. The signal spans all
  // columns because any of the texts may have changed.
  emit dataChanged(index(row, 0), index(row, columnCount() - 1), {Qt::DisplayRole, Qt::ToolTipRole});
  return true;
}

bool CFileRowsModel::Remove(const std::string& fullPath) {
  const int row = FindRow(fullPath);
  if (row < 0) return false;
  // The view must hear of the removal before items_ shrinks, so the erase stays between the begin
  // and end calls.
  beginRemoveRows({}, row, row);
  items_.erase(items_.begin() + (row - First()));
  endRemoveRows();
  return true;
}

void CFileRowsModel::Insert(FileItem item) {
  // With the parent row shown and items "a" and "c", a new "b" lands at position 1, which is view
  // row 2. An equal name goes after the existing one.
  const auto at = std::upper_bound(items_.begin(), items_.end(), item, ListsBefore);
  const int row = First() + static_cast<int>(at - items_.begin());
  beginInsertRows({}, row, row);
  items_.insert(at, std::move(item));
  endInsertRows();
}

}  // namespace hadlex::ui
