#include "hadlex_cmdline.h"

#include <string_view>

#include "about_dlg.h"
#include "platform/crash_restart.h"

namespace hadlex::ui {

zel::CommandLine HadlexCommandLine() {
  zel::CommandLine line("Hadlex",
                        "用法: Hadlex [选项]\n"
                        "文件传输客户端: 经ZEL网关验证后在本机与远程共享之间传输文件。",
                        {{"--data-dir", 1, "目录", "数据文件夹(设置、站点、同步、任务队列与日志),\n默认 $XDG_DATA_HOME/Hadlex"},
                         {"--help", 0, nullptr, "显示本帮助后退出"},
                         {"--version", 0, nullptr, "显示版本后退出"},
                         {kAfterCrashArg, 0}},
                        "也可使用Qt的选项,例如 -platform offscreen。");
  line.SetVersion(kHadlexVersion);
  return line;
}

std::optional<int> AnswerInfoOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h" || a == "--help-roff" || a == "--version") {
      char* just[] = {argv[0], argv[i], nullptr};
      return HadlexCommandLine().Parse(2, just);
    }
  }
  return std::nullopt;
}

}  // namespace hadlex::ui
