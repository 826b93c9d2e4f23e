// Everything the client parses from outside: gateway replies, log lines, site
// lines, stored passwords and profile files.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "activity_log.h"
#include "client_settings.h"
#include "gateway_client.h"
#include "platform/profile_file.h"
#include "platform/protected_password.h"
#include "site_list.h"

// Gives the same bytes to one parser after another and ignores their results, so a run fails only
// by crashing, hanging or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hadlex;
  // Built once per process and reused for later inputs; the process id keeps parallel runs apart.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("hadlex-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    // atexit takes a plain function, so the lambda cannot capture d and works the path out again.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("hadlex-fuzz-" + std::to_string(getpid())), ec);
    });
    return d;
  }();
  static ClientSettings settings;
  static ActivityLog log(dir / "log");
  static CGatewayClient client(settings, log);
  std::string text(reinterpret_cast<const char*>(data), size);

  client.ParseReply(42, text, 0);
  LogEntry e;
  ActivityLog::ParseLine(text, e);
  SiteRecord site;
  SiteList::ParseLine(text, site);
  Base64Decode(text);
  UnprotectPassword(text, dir / "key");
  {
    // The unnamed stream is destroyed at the end of the statement, which closes the file before it
    // is read below.
    std::ofstream(dir / "p.ini", std::ios::binary | std::ios::trunc) << text;
  }
  ReadProfileString(dir / "p.ini", "MAXTASKCOUNT", "VALUE");
  WriteProfileString(dir / "p.ini", "A", "B", "c");
  // The log outlives single inputs, so its queue is emptied before it can grow without limit.
  if (log.PendingCount() > 100) log.ClearFile(log.FileName());
  return 0;
}
