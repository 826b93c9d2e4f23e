// The log window: the activity log live, and older log files browsed.
#pragma once

#include <QTimer>
#include <QWidget>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activity_log.h"
#include "ui_context.h"

class QCheckBox;
class QMenu;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace hadlex::ui {

class CLogWnd : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kIdClearFile = 2023;

  CLogWnd(UiContext& ctx, QWidget* parent = nullptr);
  ~CLogWnd() override;

  QTreeWidget* Tree() const { return tree_; }
  QTableWidget* List() const { return list_; }
  // The box of a level (kLevelLog ... kLevelSys).
  QCheckBox* LevelBox(int level) const;
  // The file the entry list shows; empty for this session's live entries.
  const std::string& CurrentFile() const { return currentFile_; }
  bool Loading() const { return loading_; }
  // Rebuilds the tree from the log folder, keeping the chosen node.
  void Rescan();
  // Loads a log file into the entry list on a thread of its own.
  void ChooseFile(const std::string& name);
  // The tree's context menu: "清空".
  std::unique_ptr<QMenu> BuildTreeMenu();

 public slots:
  void ClearSelectedFile();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnEntry(const LogEntry& entry);
  void OnLoaded(const std::string& name, std::vector<LogEntry> entries);
  void OnNodeChosen(QTreeWidgetItem* item);
  // Re-lists the entries under the level boxes, at most once a second.
  void RequestRelist();
  void Relist();
  void AppendRow(size_t entry);
  bool Shown(const LogEntry& e) const;
  bool IsToday(const std::string& name) const;
  void SelectNode(const std::string& name);

  UiContext& ctx_;
  QTreeWidget* tree_ = nullptr;
  QTreeWidgetItem* root_ = nullptr;
  QTableWidget* list_ = nullptr;
  std::array<QCheckBox*, 4> boxes_{};
  std::vector<LogEntry> entries_;  // every entry of the current file
  std::string currentFile_;
  bool loading_ = false;
  std::string loadingFile_;
  std::vector<LogEntry> liveDuringLoad_;
  std::thread loadThread_;
  std::chrono::steady_clock::time_point lastRelist_{};
  QTimer relistTimer_;
};

}  // namespace hadlex::ui
