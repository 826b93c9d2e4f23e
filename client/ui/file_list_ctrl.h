// The list of one file pane: name, size, type and the three date columns
// that the settings switch on and off.
#pragma once

#include <QTreeWidget>
#include <string>
#include <vector>

#include "file_item.h"

namespace hadlex {
class ClientSettings;
}

namespace hadlex::ui {

inline constexpr const char* kParentRowText = "[返回上层目录]";
inline constexpr int kIdColCreated = 2029;
inline constexpr int kIdColModified = 2030;
inline constexpr int kIdColAccessed = 2031;

enum FileColumn { kColName = 0, kColSize, kColType, kColModified, kColCreated, kColAccessed };

class CFileListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CFileListCtrl(ClientSettings& settings, QWidget* parent = nullptr);

  // Rebuilds the rows: the parent row when `withParent`, then the items.
  void SetItems(const std::vector<FileItem>& items, bool withParent);
  const std::vector<FileItem>& Items() const { return items_; }
  // The item of a row; nullptr for the parent row or no row.
  const FileItem* ItemAt(QTreeWidgetItem* row) const;
  bool IsParentRow(QTreeWidgetItem* row) const;
  std::vector<FileItem> SelectedItems() const;
  int SelectedCount() const;
  // Shows or hides the date columns as the settings say.
  void ApplyColumnSettings();
  // Header menu command: toggles one date setting and its column.
  void ToggleColumn(int commandId);

 signals:
  void dropRows(std::vector<hadlex::FileItem> items, QObject* source);

 protected:
  void startDrag(Qt::DropActions actions) override;

 private:
  void ShowHeaderMenu(const QPoint& pos);
  ClientSettings& settings_;
  std::vector<FileItem> items_;
  bool withParent_ = false;
};

}  // namespace hadlex::ui
