// Rows over one listing of a file pane: the parent row, then the folder's
// entries. A listing resets the rows; a rename, delete or new folder touches
// only its own row.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <string>
#include <vector>

#include "file_item.h"

namespace hadlex::ui {

class CFileRowsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  CFileRowsModel(QStringList titles, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  void SetItems(std::vector<FileItem> items, bool withParent);
  // Rewrites the row of `fullPath` with `item`; false when no row has it.
  bool Replace(const std::string& fullPath, FileItem item);
  bool Remove(const std::string& fullPath);
  // Inserts where the listing's order puts it: folders first, then by name.
  void Insert(FileItem item);
  int FindRow(const std::string& fullPath) const;
  // The item of a row; nullptr for the parent row or no row.
  const FileItem* ItemAt(int row) const;
  bool IsParentRow(int row) const { return hasParent_ && row == 0; }
  const std::vector<FileItem>& Items() const { return items_; }

 private:
  int First() const { return hasParent_ ? 1 : 0; }
  QString Text(const FileItem& f, int column) const;

  QStringList titles_;
  bool hasParent_ = false;
  std::vector<FileItem> items_;  // row r holds items_[r - First()]
};

// The listing's order: folders first; within each, by name.
bool ListsBefore(const FileItem& a, const FileItem& b);

}  // namespace hadlex::ui
