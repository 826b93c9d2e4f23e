#include "file_list_ctrl.h"

#include <algorithm>

#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>

#include "client_settings.h"
#include "column_fit.h"
#include "file_rows_model.h"
#include "row_filter.h"
#include "ui_widgets.h"

namespace hadlex::ui {

namespace {

struct ColumnDef {
  const char* title;
  int width;
};
// The order must follow FileColumn, since an entry's position here is the number of the column it
// titles and sizes.
constexpr ColumnDef kColumns[] = {{"名称", 250},   {"大小", 80},     {"类型", 150},
                                  {"修改日期", 150}, {"创建日期", 150}, {"最后访问日期", 150}};

// The date columns and the settings that show them, by header command.
struct DateColumn {
  int command;
  int column;
  // A pointer to member lets one loop read and write whichever setting belongs to the column.
  int ClientSettings::*setting;
  const char* title;
};
constexpr DateColumn kDateColumns[] = {
    {kIdColCreated, kColCreated, &ClientSettings::showCreated, "创建日期"},
    {kIdColModified, kColModified, &ClientSettings::showModified, "修改日期"},
    {kIdColAccessed, kColAccessed, &ClientSettings::showAccessed, "最后访问日期"},
};

QString U(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QString TypeNameOf(const std::string& name) {
  static const QMimeDatabase db;
  // MatchExtension judges by the name alone, so no file is opened, which matters for names on a
  // remote share.
  const QMimeType type = db.mimeTypeForFile(U(name), QMimeDatabase::MatchExtension);
  if (!type.isDefault()) return type.comment();
  // No known type: name it by its extension, as file browsers do.
  const size_t dot = name.rfind('.');
  // No dot, a leading dot as in ".abc" and a trailing dot as in "abc." leave no extension to show.
  // Otherwise the extension is upper-cased, so an unknown "a.xyzq" becomes "XYZQ 文件".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return QStringLiteral("文件");
  return U(name.substr(dot + 1)).toUpper() + QStringLiteral(" 文件");
}

CFileListCtrl::CFileListCtrl(ClientSettings& settings, QWidget* parent)
    : QTreeView(parent), settings_(settings) {
  setObjectName("id1019");
  QStringList titles;
  for (const auto& c : kColumns) titles << QString::fromUtf8(c.title);
  rows_ = new CFileRowsModel(titles, this);
  setModel(rows_);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(false);
  setDragDropMode(QAbstractItemView::DragDrop);
  for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) setColumnWidth(i, kColumns[i].width);
  // A date is never cut: its column fits a whole one in this font.
  const int dateWidth = fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 24;
  for (int c : {kColModified, kColCreated, kColAccessed}) setColumnWidth(c, std::max(columnWidth(c), dateWidth));
  // Nor a size, nor the usual long type names (a longer one is whole in its tooltip).
  setColumnWidth(kColSize, std::max(columnWidth(kColSize), FitWidth(this, SizeSamples(), {})));
  setColumnWidth(kColType, std::max(columnWidth(kColType),
                                    FitWidth(this, {QString::fromUtf8("DOS/Windows 可执行文件"),
                                                    QString::fromUtf8("Matroska 视频")},
                                             {})));
  // Long names lose their middle, not the extension.
  setTextElideMode(Qt::ElideMiddle);
  header()->setStretchLastSection(false);
  header()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(header(), &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    auto menu = BuildHeaderMenu();
    menu->exec(header()->mapToGlobal(pos));
  });
  ApplyColumnSettings();
  // New and changed rows are held against the filter too.
  connect(rows_, &QAbstractItemModel::modelReset, this, &CFileListCtrl::ApplyFilter);
  connect(rows_, &QAbstractItemModel::rowsInserted, this, &CFileListCtrl::ApplyFilter);
  connect(rows_, &QAbstractItemModel::dataChanged, this, &CFileListCtrl::ApplyFilter);
}

void CFileListCtrl::SetFilter(const QString& filter) {
  filter_ = filter;
  ApplyFilter();
}

void CFileListCtrl::ApplyFilter() {
  for (int r = 0; r < rows_->rowCount(); ++r) {
    const QModelIndex name = rows_->index(r, kColName);
    const bool shown = filter_.isEmpty() || rows_->IsParentRow(r) ||
                       MatchesFilter(filter_, {name.data().toString(), rows_->index(r, kColType).data().toString()});
    // Only a change is passed on: a large folder lists many rows.
    if (isRowHidden(r, {}) != !shown) setRowHidden(r, {}, !shown);
    if (!shown) DeselectRow(this, r);
  }
}

void CFileListCtrl::SetItems(std::vector<FileItem> items, bool withParent) {
  rows_->SetItems(std::move(items), withParent);
  ApplyColumnSettings();
}

const std::vector<FileItem>& CFileListCtrl::Items() const { return rows_->Items(); }

QModelIndex CFileListCtrl::RowIndex(int row) const { return rows_->index(row, kColName); }

const FileItem* CFileListCtrl::ItemAt(const QModelIndex& row) const {
  return row.isValid() && row.model() == rows_ ? rows_->ItemAt(row.row()) : nullptr;
}

bool CFileListCtrl::IsParentRow(const QModelIndex& row) const {
  return row.isValid() && row.model() == rows_ && rows_->IsParentRow(row.row());
}

std::vector<FileItem> CFileListCtrl::SelectedItems() const {
  std::vector<FileItem> out;
  for (int r = 0; r < rows_->rowCount(); ++r) {
    if (!selectionModel()->isRowSelected(r, {})) continue;
    if (const FileItem* f = rows_->ItemAt(r)) out.push_back(*f);
  }
  return out;
}

int CFileListCtrl::SelectedCount() const { return static_cast<int>(SelectedItems().size()); }

void CFileListCtrl::ApplyColumnSettings() {
  for (const auto& d : kDateColumns) setColumnHidden(d.column, settings_.*d.setting == 0);
}

void CFileListCtrl::ToggleColumn(int commandId) {
  for (const auto& d : kDateColumns) {
    if (d.command != commandId) continue;
    // Any non-zero value counts as shown and turns to 0; a 0 turns to 1.
    settings_.*d.setting = settings_.*d.setting ? 0 : 1;
    settings_.SaveSettings();
    ApplyColumnSettings();
  }
}

std::unique_ptr<QMenu> CFileListCtrl::BuildHeaderMenu() {
  auto menu = std::make_unique<QMenu>(this);
  for (const auto& d : kDateColumns) {
    QAction* a = menu->addAction(QString::fromUtf8(d.title));
    a->setObjectName(IdName(d.command));
    a->setData(d.command);
    a->setCheckable(true);
    // The tick is read once, here, so the menu has to be built anew for each request.
    a->setChecked(settings_.*d.setting != 0);
    const int id = d.command;
    connect(a, &QAction::triggered, this, [this, id] { ToggleColumn(id); });
  }
  return menu;
}

void CFileListCtrl::startDrag(Qt::DropActions) {
  // The parent row is not an item, so dragging it alone starts nothing.
  if (SelectedItems().empty()) return;
  auto* drag = new QDrag(this);
  auto* data = new QMimeData;
  data->setData(kRowsMimeType, QByteArray());
  drag->setMimeData(data);
  drag->exec(Qt::CopyAction);
}

void CFileListCtrl::dragEnterEvent(QDragEnterEvent* e) {
  const QMimeData* m = e->mimeData();
  // A list refuses its own rows, while URLs are taken whatever their source.
  if ((m->hasFormat(kRowsMimeType) && e->source() != this) || m->hasUrls())
    e->acceptProposedAction();
  else
    e->ignore();
}

void CFileListCtrl::dragMoveEvent(QDragMoveEvent* e) {
  const QMimeData* m = e->mimeData();
  if ((m->hasFormat(kRowsMimeType) && e->source() != this) || m->hasUrls())
    e->acceptProposedAction();
  else
    e->ignore();
}

void CFileListCtrl::dropEvent(QDropEvent* e) {
  const QMimeData* m = e->mimeData();
  // The marker format is tested first, so data that also holds URLs is still handled as rows.
  if (m->hasFormat(kRowsMimeType)) {
    if (e->source() != this) emit rowsDropped(e->source());
  } else if (m->hasUrls()) {
    emit urlsDropped(m->urls());
  }
  e->acceptProposedAction();
}

}  // namespace hadlex::ui
