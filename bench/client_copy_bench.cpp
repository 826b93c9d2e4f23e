// Upload and download of one file by a transfer task and by smbclient, each
// against the same smbd share, alternating in one run.
#include <benchmark/benchmark.h>

#include "platform/smb_share.h"
#include "smb_lab.h"
#include "task_fixture.h"

namespace hadlex::testing {
namespace {

// What the benchmark bodies share: the task environment, the running smbd and the paths under one
// temporary folder. main fills it before the first run, and the bodies only read the fields.
struct Lab {
  std::filesystem::path dir;
  SmbServer smbd;
  std::filesystem::path local, authFile;
  std::shared_ptr<TaskEnv> env = std::make_shared<TaskEnv>();
  int64_t size = 0;
};
// Points at the Lab on main's stack, so it is valid only while main runs. LocalSide and every
// benchmark body dereference it without a null check.
Lab* g_lab = nullptr;

SiteEndpoint LocalSide() {
  SiteEndpoint s;
  s.siteName = s.host = kLocalHost;
  s.folder = g_lab->local.string();
  return s;
}

SiteEndpoint ShareSide() { return SmbServer::Site("bench"); }

// Runs one task to its end. The three tests must stay in this order: the wait makes sense only
// after Start returned 1, and the state is final only once the worker is gone. A timeout or any
// state but kTaskDone marks the run as failed.
void RunTask(benchmark::State& state, const std::shared_ptr<CTask>& t) {
  if (t->Start() != 1 || !WaitFor([&] { return !t->HasWorker(); }, 600000) || t->state != kTaskDone)
    state.SkipWithError("transfer failed");
}

void TaskUpload(benchmark::State& state) {
  for (auto _ : state) {
    FileItem f;
    f.name = "up.bin";
    f.fullPath = (g_lab->local / "src.bin").string();
    f.size = g_lab->size;
    RunTask(state, MakeTask(g_lab->env, f, LocalSide(), ShareSide(), kDirectionUpload, true));
  }
  state.SetBytesProcessed(state.iterations() * g_lab->size);
}

void TaskDownload(benchmark::State& state) {
  for (auto _ : state) {
    FileItem f;
    f.name = "down.bin";
    f.fullPath = SmbServer::Unc() + "\\src.bin";
    f.size = g_lab->size;
    RunTask(state, MakeTask(g_lab->env, f, ShareSide(), LocalSide(), kDirectionDownload, true));
  }
  state.SetBytesProcessed(state.iterations() * g_lab->size);
}

// Each iteration starts a new smbclient process, so process start, login and disconnect count in
// its time.
void Smbclient(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    // Credentials from a 0600 file, never on the command line.
    auto r = zel::RunProgram({"smbclient", "//127.0.0.1/tsk", "-A", g_lab->authFile.string(), "-D", "/",
                              "-c", command},
                             {true, 0, "", true});
    if (r.status != 0) state.SkipWithError("smbclient failed");
  }
  state.SetBytesProcessed(state.iterations() * g_lab->size);
}

void SmbclientPut(benchmark::State& state) {
  // The target is up_ref.bin, not up.bin, so this run and TaskUpload never write the same file on
  // the share.
  Smbclient(state, "lcd " + g_lab->local.string() + "; put src.bin up_ref.bin");
}
void SmbclientGet(benchmark::State& state) {
  Smbclient(state, "lcd " + g_lab->local.string() + "; get src.bin down_ref.bin");
}

}  // namespace
}  // namespace hadlex::testing

int main(int argc, char** argv) {
  using namespace hadlex::testing;
  benchmark::Initialize(&argc, argv);
  int64_t mib = 256;
  // Size of the file in MiB, 256 unless the variable is set: 256 << 20 gives 268435456 bytes.
  if (const char* e = std::getenv("CLIENT_COPY_MIB")) mib = std::atoll(e);
  LabNamespace ns;
  if (geteuid() != 0 || !ns.Enter()) {
    std::fprintf(stderr, "needs root and a network namespace\n");
    return 1;
  }
  Lab lab;
  g_lab = &lab;
  lab.dir = MakeTempDir("tskbench");
  hadlex::SetDataFolder(lab.dir / "data");
  lab.local = lab.dir / "local";
  std::filesystem::create_directories(lab.local);
  if (!lab.smbd.Start(lab.dir / "smbd", ns.Name())) {
    std::fprintf(stderr, "smbd did not start\n");
    return 1;
  }
  lab.size = mib << 20;
  // One buffer supplies both copies, so uploads and downloads move the same bytes.
  std::string data = RandomBytes(static_cast<size_t>(lab.size));
  WriteBytes(lab.local / "src.bin", data);
  WriteBytes(lab.smbd.ShareDir() / "src.bin", data);
  data.clear();
  // clear() alone keeps the capacity; this asks for the memory back before anything is timed.
  data.shrink_to_fit();
  lab.authFile = lab.dir / "auth";
  {
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its mode is set.
    std::ofstream(lab.authFile) << "username = " << kSmbUser << "\npassword = " << kSmbPassword << "\n";
    std::filesystem::permissions(lab.authFile, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
  }
  hadlex::ConnectShare(std::string("\\\\") + kSmbHost, kSmbUser, kSmbPassword);
  // Alternating, so drift of the machine affects both sides alike.
  for (auto* b : {benchmark::RegisterBenchmark("upload/task", TaskUpload),
                  benchmark::RegisterBenchmark("upload/smbclient", SmbclientPut),
                  benchmark::RegisterBenchmark("download/task", TaskDownload),
                  benchmark::RegisterBenchmark("download/smbclient", SmbclientGet)})
    b->Iterations(3)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server's folder lies inside lab.dir, so smbd has to stop before the tree is removed.
  lab.smbd.Stop();
  std::error_code ec;
  std::filesystem::remove_all(lab.dir, ec);
  return 0;
}
