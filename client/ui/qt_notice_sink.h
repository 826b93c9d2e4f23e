// The engine's notices and questions, delivered to the windows on the GUI
// thread. Workers, timers and the heartbeat raise notices from their own
// threads; every notice becomes a queued Qt signal, and a question asked off
// the GUI thread waits there until the user (or the box's timeout) answers.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "activity_log.h"
#include "notices.h"
#include "task.h"

namespace hadlex::ui {

class QtNoticeSink : public QObject, public NoticeSink {
  Q_OBJECT
 public:
  // Shows a question of one kind ("overwrite", "countdown") on the GUI thread.
  using DialogFactory = std::function<Reply(const Question&, QWidget* parent)>;

  explicit QtNoticeSink(QObject* parent = nullptr);

  // Boxes are shown over this window (none: top level).
  void SetDialogParent(QWidget* parent);
  void SetDialogFactory(const std::string& kind, DialogFactory factory);
  // While set, questions get their default answer without a box (exit, tests).
  void SetSilent(bool on) { silent_ = on; }

  void GatewayNotice(int code) override;
  void LogNotice(const LogEntry& entry) override;
  void SitesChanged() override;
  void TaskNotice(int code, const std::shared_ptr<CTask>& task) override;
  void Notice(int code) override;
  Reply Ask(const Question& q) override;

  // A plain box for a question without a dialog of its own; public so a
  // dialog factory can fall back to it.
  static Reply ShowBox(const Question& q, QWidget* parent);

 signals:
  void gatewayNotice(int code);
  void logEntry(hadlex::LogEntry entry);
  void sitesChanged();
  void taskNotice(int code, std::shared_ptr<hadlex::CTask> task);
  void notice(int code);

 private:
  Reply AskHere(const Question& q);

  std::mutex mu_;
  std::map<std::string, DialogFactory> factories_;
  QPointer<QWidget> parent_;
  std::atomic<bool> silent_{false};
};

}  // namespace hadlex::ui
