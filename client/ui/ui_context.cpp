/*
 * Builds the engine objects over one data folder and takes them down in a fixed order. The folder
 * and settings come first, then the log, sites and gateway; env ties these together for the queue,
 * and syncContext passes env and the queue on to the syncs. Both hold raw pointers into this
 * context, so copies of them must not be used after it is gone.
 */
#include "ui_context.h"

#include <QApplication>

#include "platform/data_dir.h"
#include "platform/smb_share.h"

namespace hadlex::ui {

UiContext::UiContext(std::filesystem::path folder, UiContextOptions opts)
    : settings(Settings()), options(std::move(opts)), dataFolder(std::move(folder)) {
  SetDataFolder(dataFolder);
  // Only what the folder's file holds: nothing left from an earlier context.
  settings = ClientSettings{};
  settings.file = dataFolder / kSettingFile;
  settings.LoadSettings();
  log = std::make_unique<ActivityLog>(LogFolder(), &sink);
  log->Start(settings.maxLogDays);
  sites = std::make_unique<SiteList>(dataFolder / kSitesFile, log.get(), &sink);
  sites->LoadSites();
  gateway = std::make_unique<CGatewayClient>(settings, *log, &sink);

  env = std::make_shared<TaskEnv>();
  env->log = log.get();
  env->sink = &sink;
  env->gateway = gateway.get();
  // Read through this on each call, so a changed setting applies without building env again.
  env->smartOverwrite = [this] { return settings.smartOverwrite != 0; };
  env->holdUnverified = [this] { return settings.holdUnverified != 0; };
  // With realShares off each attempt reports 0, not connected, and the system is not asked.
  if (options.realShares)
    env->connectShare = [](const std::string& server, const std::string& user,
                           const std::string& password) { return ConnectShare(server, user, password); };
  else
    env->connectShare = [](const std::string&, const std::string&, const std::string&) { return 0; };
  // Workers beep; the display is the GUI thread's alone.
  env->beep = [] {
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { QApplication::beep(); }, Qt::QueuedConnection);
  };
  queue = std::make_unique<TaskQueue>(env, settings.maxTasks, dataFolder / kResumeFile,
                                      [this] { return settings.afterAll; });

  syncContext = std::make_shared<SyncContext>();
  syncContext->env = env;
  syncContext->queue = queue.get();
  syncContext->connectShare = env->connectShare;
  syncs = std::make_unique<SyncList>(dataFolder / kSyncFile, syncContext);
  syncs->Load();
}

// Users stop before what they use: the syncs hold the queue, the queue's env holds the gateway,
// and the log closes last so the others can still write while stopping.
UiContext::~UiContext() {
  sink.SetSilent(true);
  syncs->StopAll();
  queue->Shutdown();
  gateway->Shutdown();
  log->Close();
}

int UiContext::StartQueue() { return queue->Open(); }

}  // namespace hadlex::ui
