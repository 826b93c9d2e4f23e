// Hadlex's command line: --data-dir, --help and --version (and the flag a
// crash restart adds). Qt's own options are taken by the application object.
#pragma once

#include <optional>

#include "zel_cmdline.h"

namespace hadlex::ui {

zel::CommandLine HadlexCommandLine();

// Before the application object exists (no display is needed): --help,
// --help-roff and --version print and give the exit status; otherwise empty.
std::optional<int> AnswerInfoOptions(int argc, char** argv);

}  // namespace hadlex::ui
