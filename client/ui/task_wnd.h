// The completed-task window: tasks that ended done, appended as they finish.
#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "completed_list.h"
#include "task.h"
#include "ui_context.h"

class QMenu;
class QTableView;

namespace hadlex::ui {

class CTaskRowsModel;

// The tooltip of a completed row whose file went across without a verdict.
inline constexpr const char* kUnverifiedNote = "该文件传输时与ZEL没有通信连接,未经网关验证,请与网关日志核对";

class CTaskWnd : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kIdClear = 2020;
  // Not a command of the original menu: copies the selected rows' checksums.
  static constexpr int kIdCopyChecksum = 2040;

  CTaskWnd(UiContext& ctx, QWidget* parent = nullptr);

  QTableView* List() const { return list_; }
  int TaskCount() const { return static_cast<int>(tasks_.size()); }
  const std::vector<std::shared_ptr<CTask>>& Tasks() const { return tasks_; }
  // The list's context menu: "清除", greyed while the list is empty.
  std::unique_ptr<QMenu> BuildMenu();

 public slots:
  void AddTask(const std::shared_ptr<hadlex::CTask>& task);
  void ClearAll();
  // Asks first; removes the selected rows.
  void DeleteSelected();
  // "checksum  name" lines of the selected rows to the clipboard.
  void CopyChecksums();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Renumber(int fromRow);
  QString SelectedChecksums() const;
  void AddRow(const CompletedRecord& record, const std::shared_ptr<CTask>& task);
  // The list is kept in the data folder after every change, so it survives
  // a restart (and an exit that does not finish).
  void Save() const;
  std::vector<CompletedRecord> records_;  // parallel to the rows

  UiContext& ctx_;
  QTableView* list_ = nullptr;
  CTaskRowsModel* model_ = nullptr;
  std::vector<std::shared_ptr<CTask>> tasks_;  // parallel to the rows
};

}  // namespace hadlex::ui
