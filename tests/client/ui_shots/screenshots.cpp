// Takes the client's screenshots on the display it is given (Xvfb in the
// test): the main window, the queue with a transfer under way and the options
// dialog.
//   hadlex_screenshots OUT_DIR DATA_DIR
// The transfer reads from a pipe that a thread fills slowly, so it is really
// running, with a speed and a time left, when the pictures are taken.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QTabWidget>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hadlex_view.h"
#include "main_frame.h"
#include "queue_wnd.h"
#include "setting_dlg.h"
#include "task_queue.h"
#include "test_gateway.h"
#include "ui_context.h"
#include "ui_widgets.h"

namespace {

using namespace hadlex;
using namespace hadlex::ui;
namespace fs = std::filesystem;

bool PumpUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void Pump(int ms) {
  PumpUntil([] { return false; }, ms);
}

bool Save(QWidget* w, const fs::path& file) {
  const bool ok = w->grab().save(QString::fromStdString(file.string()), "PNG");
  if (!ok) std::fprintf(stderr, "cannot save %s\n", file.c_str());
  return ok;
}

// A few files for the local pane to list.
void MakeSamples(const fs::path& folder) {
  fs::create_directories(folder / "素材");
  const char* names[] = {"新闻联播_片头.mxf", "采访_张伟_20261220.mov", "字幕.srt", "节目单.xml",
                         "封面.png"};
  int n = 1;
  for (const char* name : names) std::ofstream(folder / name) << std::string(n++ * 70000, 'x');
}

// Rows that stay as they are (tasks of an FTP site never start): long names
// and paths, refusals, a stopped run, so clipped texts can be seen.
void AddStillRows(UiContext& ctx, const fs::path& media) {
  struct Row {
    const char* name;
    int64_t size;
    int state;
    int verdict;
    int elapsed;
  };
  const Row rows[] = {
      {"2026年12月20日_晚间新闻联播_完整版_高清_主持人口播与现场连线_第三部分.mxf", int64_t{200} << 20, kTaskError, 2, 0},
      {"setup_tool_installer_for_windows_x64_release_candidate.exe", int64_t{1536} << 20, kTaskError, 1, 0},
      {"采访素材_张伟_20261220_机位B.mov", int64_t{730} << 20, kTaskStopped, 0, 2 * 3600 + 5 * 60 + 9},
      {"字幕_终版.srt", 48213, kTaskQueued, 0, 0},
  };
  SiteEndpoint ftp;
  ftp.siteType = 1;
  ftp.host = kLocalHost;
  ftp.folder = (media / "素材" / "二〇二六年十二月" / "晚间新闻" / "第三部分_现场连线").string();
  SiteEndpoint there = ftp;
  there.host = "192.168.1.20";
  there.folder = "\\\\192.168.1.20\\播出素材\\2026\\12\\20\\晚间新闻_送审";
  for (const Row& r : rows) {
    FileItem f;
    f.name = r.name;
    f.fullPath = ftp.folder + "/" + r.name;
    f.size = r.size;
    auto t = MakeTask(ctx.env, f, ftp, there, kDirectionUpload, true);
    t->state = r.state;
    t->verdict = r.verdict;
    t->elapsedSeconds = r.elapsed;
    t->percent = r.state == kTaskStopped ? 37 : 0;
    ctx.queue->Add(t, false);
    ctx.env->Notify(kNoticeTaskAdded, t);
  }
  // A file that went across while the gateway could not be reached.
  FileItem done;
  done.name = "新闻联播_片头_未验证.mxf";
  done.size = int64_t{52} << 20;
  auto t = MakeTask(ctx.env, done, ftp, there, kDirectionUpload, true);
  t->state = kTaskDone;
  t->unverified = 1;
  t->elapsedSeconds = 75;
  t->SetTime(&CTask::lastTime, CalendarTime::Now());
  ctx.env->Notify(kNoticeCompletedAdd, t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR DATA_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1], data = argv[2];
  // The feeder below may write once more after the transfer closed the pipe:
  // that must end its loop (EPIPE), not the program.
  std::signal(SIGPIPE, SIG_IGN);
  QApplication app(argc, argv);
  InstallQtChinese();
  fs::create_directories(data);
  const fs::path media = data.parent_path() / "media", delivered = data.parent_path() / "delivered";
  MakeSamples(media);
  fs::create_directories(delivered);

  hadlex::test::TestGateway gateway;
  UiContextOptions o;
  o.realShares = false;
  UiContext ctx(data, o);
  ctx.settings.SetGatewayAddress("127.0.0.1");
  ctx.settings.localPath = media.string();
  ctx.gateway->SetGatewayPort(gateway.Port());

  CMainFrame frame(ctx);
  frame.SetGatewayPort(gateway.Port());
  frame.resize(1366, 768);
  frame.show();
  if (!PumpUntil([&] { return frame.View()->Started(); }, 10000)) {
    std::fprintf(stderr, "the main window did not start\n");
    return 1;
  }

  // A transfer from a slow source: 64 MiB announced, fed 256 KiB at a time.
  const fs::path source = media / "直播回放_0930.mxf";
  ::mkfifo(source.c_str(), 0600);
  std::atomic<bool> feeding{true}, fed{false};
  std::thread feeder([&] {
    int fd = ::open(source.c_str(), O_WRONLY);
    if (fd >= 0) {
      std::vector<char> block(256 * 1024, 'v');
      while (feeding) {
        if (::write(fd, block.data(), block.size()) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      ::close(fd);
    }
    fed = true;
  });
  FileItem f;
  f.name = source.filename().string();
  f.fullPath = source.string();
  f.size = int64_t{64} << 20;
  f.typeName = "MXF 文件";
  SiteEndpoint here;
  here.host = kLocalHost;
  here.siteName = kLocalHost;
  here.folder = media.string();
  SiteEndpoint there = here;
  there.folder = delivered.string();
  AddOptions add;
  ctx.queue->AddFiles({f}, here, there, kDirectionDownload, add);
  auto running = [&] {
    auto t = ctx.queue->At(0);
    return t && t->state == kTaskRunning && t->bytesDone > (int64_t{8} << 20);
  };
  bool ok = PumpUntil(running, 20000);
  Pump(1500);  // a speed sample or two
  if (!ok) std::fprintf(stderr, "the transfer did not get under way\n");

  ok = Save(&frame, out / "main_window.png") && ok;
  ok = Save(frame.View()->Queue(), out / "queue_running.png") && ok;
  AddStillRows(ctx, media);
  Pump(1200);  // the status bar's tick
  ok = Save(&frame, out / "main_window_queue.png") && ok;
  frame.View()->BottomTabs()->setCurrentIndex(1);
  Pump(200);
  ok = Save(frame.View()->BottomTabs(), out / "completed_list.png") && ok;
  frame.View()->BottomTabs()->setCurrentIndex(0);
  {
    CSettingDlg dlg(ctx, &frame);
    dlg.show();
    Pump(300);
    ok = Save(&dlg, out / "options_dialog.png") && ok;
    dlg.reject();
  }
  // The site menu open, so its entries can be checked for clipped text.
  if (QMenu* sites = frame.menuBar()->actions().value(0) ? frame.menuBar()->actions()[0]->menu() : nullptr) {
    sites->popup(frame.mapToGlobal(frame.menuBar()->geometry().bottomLeft()));
    Pump(300);
    ok = Save(sites, out / "site_menu.png") && ok;
    sites->hide();
  }

  if (auto t = ctx.queue->At(0)) t->Stop();
  feeding = false;
  // A feeder still waiting for a reader (the transfer never opened the pipe),
  // or blocked in a write to a full pipe the stopped transfer no longer
  // reads, is let go by a reader that drains the pipe until it ends.
  int unblock = ::open(source.c_str(), O_RDONLY | O_NONBLOCK);
  std::vector<char> drain(64 * 1024);
  while (!fed) {
    if (unblock >= 0) (void)!::read(unblock, drain.data(), drain.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  feeder.join();
  if (unblock >= 0) ::close(unblock);
  ctx.env->WaitForWorkers(std::chrono::seconds(10));
  return ok ? 0 : 1;
}
