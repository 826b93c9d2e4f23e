// The list of one file pane, a view over its rows: name, size, type and the
// three date columns that the settings switch on and off. Rows dragged out of it carry no data:
// the pane they are dropped on asks the source list for its selection.
#pragma once

#include <QList>
#include <QTreeView>
#include <QUrl>
#include <memory>
#include <string>
#include <vector>

#include "file_item.h"

class QMenu;

namespace hadlex::ui {
class CFileRowsModel;
}

namespace hadlex {
struct ClientSettings;
}

namespace hadlex::ui {

inline constexpr const char* kParentRowText = "[返回上层目录]";
inline constexpr const char* kRowsMimeType = "application/x-hadlex-rows";
inline constexpr int kIdColCreated = 2029;
inline constexpr int kIdColModified = 2030;
inline constexpr int kIdColAccessed = 2031;

enum FileColumn { kColName = 0, kColSize, kColType, kColModified, kColCreated, kColAccessed };

class CFileListCtrl : public QTreeView {
  Q_OBJECT
 public:
  explicit CFileListCtrl(ClientSettings& settings, QWidget* parent = nullptr);

  // A new listing: resets the rows to the parent row when `withParent`, then the items.
  void SetItems(std::vector<FileItem> items, bool withParent);
  const std::vector<FileItem>& Items() const;
  CFileRowsModel* Rows() const { return rows_; }
  // The index of a row's name cell; invalid for no such row.
  QModelIndex RowIndex(int row) const;
  // The item of a row; nullptr for the parent row or no row.
  const FileItem* ItemAt(const QModelIndex& row) const;
  bool IsParentRow(const QModelIndex& row) const;
  // Selected items in row order, the parent row left out.
  std::vector<FileItem> SelectedItems() const;
  int SelectedCount() const;
  // Shows or hides the date columns as the settings say.
  void ApplyColumnSettings();
  // Only rows whose name or type holds the filter's words stay in view (the
  // parent row always does); empty: every row.
  void SetFilter(const QString& filter);
  QString Filter() const { return filter_; }
  // Header menu command: toggles one date setting and its column.
  void ToggleColumn(int commandId);
  std::unique_ptr<QMenu> BuildHeaderMenu();

 signals:
  void urlsDropped(QList<QUrl> urls);
  void rowsDropped(QObject* sourceList);

 protected:
  void startDrag(Qt::DropActions actions) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void ApplyFilter();
  QString filter_;
  ClientSettings& settings_;
  CFileRowsModel* rows_ = nullptr;
};

// A row's texts for a file or folder.
QString TypeNameOf(const std::string& name);

}  // namespace hadlex::ui
