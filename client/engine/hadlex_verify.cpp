// hadlex-verify: asks the gateway whether one file may pass, as the client
// does before a transfer, and prints the verdict message.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "activity_log.h"
#include "client_settings.h"
#include "gateway_client.h"
#include "notices.h"
#include "platform/data_dir.h"
#include "platform/smb_share.h"
#include "site_list.h"
#include "zel_cmdline.h"

namespace {

// These numbers are repeated in the last line of kUsage, so a change has to be made in both
// places.
constexpr int kExitPass = 0, kExitRefused = 1, kExitFailed = 2, kExitUnreachable = 3;
constexpr int kExitUsage = zel::kExitUsage;

constexpr const char* kUsage =
    "usage: hadlex-verify [--data-dir DIR] [--gateway ADDR] [--port N] [--local ADDR]\n"
    "                     [--site NAME | --user USER] [--id N] [--size BYTES]\n"
    "                     (--upload FILE \\\\host\\share\\folder | --download \\\\host\\share\\dir\\file)\n"
    "       hadlex-verify --help | --version";

constexpr const char* kNotes =
    "The share password comes from the site (--site) or the environment variable\n"
    "HADLEX_PASSWORD; it is never taken from the command line.\n"
    "Exit status: 0 passed, 1 refused, 2 verification failed, 3 gateway unreachable, 64 bad command line.";

}  // namespace

int main(int argc, char** argv) {
  using namespace hadlex;
  zel::CommandLine line(
      "hadlex-verify", kUsage,
      {{"--data-dir", 1, "DIR", "the client's data folder, for its settings and sites\n(default $XDG_DATA_HOME/Hadlex)"},
       {"--gateway", 1, "ADDR", "the gateway's address (default: the client's setting)"},
       {"--port", 1, "N", "the gateway's command port (default 6060)"},
       {"--local", 1, "ADDR", "the client address to present to the gateway"},
       {"--site", 1, "NAME", "the share's user and password from this site of the client"},
       {"--user", 1, "USER", "the share's user (password from HADLEX_PASSWORD)"},
       {"--id", 1, "N", "the request's number (default the thread id)"},
       {"--size", 1, "BYTES", "the file's size for a download (default: read from the share)"},
       {"--upload", 2, "FILE TARGET", "verify copying local FILE to the share folder TARGET (\\\\host\\share\\folder)"},
       {"--download", 1, "SOURCE", "verify copying the share's file SOURCE (\\\\host\\share\\dir\\file) here"},
       zel::kHelpOption, zel::kVersionOption},
      kNotes);
  if (auto exit = line.Parse(argc, argv)) return *exit;
  std::string dataDir = line.Value("--data-dir"), gateway = line.Value("--gateway"), local = line.Value("--local");
  std::string siteName = line.Value("--site"), user = line.Value("--user"), download = line.Value("--download");
  std::vector<std::string> up = line.Values("--upload");
  std::string upload = up.empty() ? "" : up[0], target = up.empty() ? "" : up[1];
  int port = line.Has("--port") ? std::atoi(line.Value("--port").c_str()) : kGatewayPort;
  int id = line.Has("--id") ? std::atoi(line.Value("--id").c_str()) : static_cast<int>(::gettid());
  long long size = line.Has("--size") ? std::atoll(line.Value("--size").c_str()) : -1;
  if (upload.empty() == download.empty() || (!upload.empty() && !IsUncPath(target)) ||
      (!download.empty() && !IsUncPath(download)) || port <= 0 || port > 65535)
    return line.UsageError();
  if (!SetDataFolder(dataDir.empty() ? DefaultDataFolder() : std::filesystem::path(dataDir))) {
    std::fprintf(stderr, "hadlex-verify: cannot use the data folder\n");
    return kExitUsage;
  }

  ClientSettings& settings = Settings();
  settings.LoadSettings();
  if (!gateway.empty()) settings.gatewayAddress = gateway;
  if (!local.empty()) settings.localAddress = local;
  if (settings.gatewayAddress.empty()) {
    std::fprintf(stderr, "%s\n", kMsgNoGatewayAddress);
    return kExitUsage;
  }

  std::string password;
  if (!siteName.empty()) {
    SiteList sites;
    sites.LoadSites();
    bool found = false;
    for (const auto& s : sites.Sites()) {
      if (s.siteName == siteName) {
        user = s.user;
        password = s.password;
        found = true;
      }
    }
    if (!found) {
      std::fprintf(stderr, "hadlex-verify: no site named %s\n", siteName.c_str());
      return kExitUsage;
    }
  } else if (const char* p = std::getenv("HADLEX_PASSWORD")) {
    password = p;
  }

  ConsoleNoticeSink sink;
  ActivityLog log(LogFolder(), &sink);
  CGatewayClient client(settings, log, &sink);
  client.SetGatewayPort(port);
  if (!local.empty()) {
    // The address to present, whether or not an adapter carries it here.
    client.SetAdapterSource([local] {
      return std::vector<AdapterAddress>{{"--local", local, SplitOctets(local)}};
    });
  }
  client.InitLocalAddress();

  VerifyRequest r;
  r.id = id;
  if (!upload.empty()) {
    struct stat st{};
    if (::stat(upload.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "hadlex-verify: %s: %s\n", upload.c_str(), std::strerror(errno));
      return kExitUsage;
    }
    r.direction = kDirectionUpload;
    r.sourcePath = upload;
    r.fileName = std::filesystem::path(upload).filename().string();
    r.fileSize = st.st_size;
    r.sourceHost = "localhost";
    r.destHost = UncHost(target);
    r.destFolder = target;
    r.destUser = user;
    r.destPassword = password;
  } else {
    r.direction = kDirectionDownload;
    r.sourcePath = download;
    r.fileName = download.substr(download.find_last_of("\\/") + 1);
    r.sourceHost = UncHost(download);
    r.sourceUser = user;
    r.sourcePassword = password;
    r.destHost = "localhost";
    if (size < 0) {
      FileStat st;
      if (!ConnectShare("\\\\" + r.sourceHost, user, password) || !StatPath(download, st, false)) {
        std::fprintf(stderr, "连接远程主机发生错误,%s\n", ShareErrorText(LastShareError()).c_str());
        return kExitUsage;
      }
      size = st.size;
    }
    r.fileSize = size;
  }

  int sock = -1;
  if (!client.Connect(sock) || sock < 0) {
    sink.GatewayNotice(kNoticeGatewayLost);
    return kExitUnreachable;
  }
  ::close(sock);
  client.FillPool();

  int state = 9, verdict = 0;
  client.VerifyFile(r, state, verdict);
  std::printf("%s\n", VerdictMessage(verdict));
  log.Close();
  if (verdict == 0) return kExitPass;
  return verdict > 0 ? kExitRefused : kExitFailed;
}
