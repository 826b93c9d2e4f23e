/*
 * Starts the program, runs its event loop and takes everything down in order. Run settles the data
 * folder and passes the start-up guard before it builds the context and then the frame on top of
 * it. SIGTERM and SIGINT travel as a byte through a socket pair to a notifier on the GUI thread,
 * which asks the frame to exit. The frame has to go before the context it was built on.
 */
#include "hadlex_app.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "client_settings.h"
#include "main_frame.h"
#include "platform/data_dir.h"
#include "ui_context.h"
#include "ui_widgets.h"

namespace hadlex::ui {
namespace {

// A termination signal becomes a byte on this socket, read on the GUI thread.
int g_signalFd = -1;

void OnTerminate(int) {
  const char byte = 1;
  // A signal handler may make only async-signal-safe calls; write is one, Qt calls are not.
  if (g_signalFd >= 0) (void)!::write(g_signalFd, &byte, 1);
}

class SignalPipe {
 public:
  SignalPipe() {
    // On failure both ends are -1: Ok() is false, Run installs no handlers and the destructor
    // closes nothing.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~SignalPipe() {
    // The default actions return before the sockets close, so that no late signal writes to a
    // closed descriptor.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    g_signalFd = -1;
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  bool Ok() const { return fds_[0] >= 0; }
  int ReadEnd() const { return fds_[1]; }
  void Install() {
    g_signalFd = fds_[0];
    struct sigaction sa {};
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }
  // Without this read the socket would stay readable and the notifier would keep firing.
  void Drain() const {
    char buf[16];
    (void)!::read(fds_[1], buf, sizeof buf);
  }

 private:
  int fds_[2];
};

}  // namespace

CHadlexApp::CHadlexApp() = default;

CHadlexApp::~CHadlexApp() {
  frame_.reset();
  ctx_.reset();
}

int CHadlexApp::Run(int argc, char** argv) {
  const auto folder = DataFolderFromArgs(argc, argv);
  if (!SetDataFolder(folder)) {
    std::fprintf(stderr, "Hadlex: cannot create the data folder %s\n", folder.c_str());
    return 1;
  }
  Settings().file = folder / kSettingFile;
  if (!InstallQtChinese()) std::fprintf(stderr, "Hadlex: Qt's Chinese translations (qtbase_zh_CN.qm) not found\n");
  {
    QtNoticeSink guardSink;
    if (!StartupGuard(argc, argv, &guardSink)) return 0;
  }

  ctx_ = std::make_unique<UiContext>(folder);
  frame_ = std::make_unique<CMainFrame>(*ctx_);
  // The frame hides itself while the exit runs; the end of the exit quits.
  QApplication::setQuitOnLastWindowClosed(false);
  // Queued, so that quit runs from the event loop after the frame's emitting code has returned.
  QObject::connect(frame_.get(), &CMainFrame::exited, qApp, &QApplication::quit, Qt::QueuedConnection);

  SignalPipe termination;
  std::unique_ptr<QSocketNotifier> notifier;
  if (termination.Ok()) {
    notifier = std::make_unique<QSocketNotifier>(termination.ReadEnd(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, frame_.get(), [this, &termination] {
      termination.Drain();
      frame_->Exit(false);
    });
    termination.Install();
  }

  frame_->showMaximized();
  const int status = QApplication::exec();
  // The notifier goes first: its slot uses both the frame and the socket pair.
  notifier.reset();
  frame_.reset();
  ctx_->settings.SaveSettings();
  ctx_.reset();  // the final log flush
  return status;
}

}  // namespace hadlex::ui
