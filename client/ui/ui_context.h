// The engine objects the windows share: settings, sites, activity log,
// gateway client, task queue and directory sync, built over one data folder.
// The main frame owns one; tests build one over a temporary folder.
#pragma once

#include <filesystem>
#include <memory>

#include "activity_log.h"
#include "client_settings.h"
#include "gateway_client.h"
#include "qt_notice_sink.h"
#include "site_list.h"
#include "sync_list.h"
#include "task.h"
#include "task_queue.h"

namespace hadlex::ui {

struct UiContextOptions {
  // Off in tests: no share connection or power-off leaves the test.
  bool realShares = true;
  // The shutdown command of the after-all action ("关闭计算机").
  std::string shutdownCommand = "systemctl poweroff";
};

class UiContext {
 public:
  // Sets the data folder, loads the settings, the sites and the syncs and
  // starts the activity log. The queue's runners start with StartQueue.
  explicit UiContext(std::filesystem::path dataFolder, UiContextOptions options = {});
  ~UiContext();  // ends the queue, the syncs and the heartbeat
  UiContext(const UiContext&) = delete;
  UiContext& operator=(const UiContext&) = delete;

  // Loads "rbt.cfg" and starts the runners (the queue window's start).
  int StartQueue();

  ClientSettings& settings;
  QtNoticeSink sink;  // notices of the main window and its panes
  std::unique_ptr<ActivityLog> log;
  std::unique_ptr<SiteList> sites;
  std::unique_ptr<CGatewayClient> gateway;
  std::shared_ptr<TaskEnv> env;
  std::unique_ptr<TaskQueue> queue;
  std::shared_ptr<SyncContext> syncContext;
  std::unique_ptr<SyncList> syncs;
  const UiContextOptions options;
  const std::filesystem::path dataFolder;
};

}  // namespace hadlex::ui
