// Hadlex: the desktop transfer client.
#include <QApplication>
#include <string_view>
#include <vector>

#include "hadlex_app.h"
#include "hadlex_cmdline.h"

int main(int argc, char** argv) {
  // Answered before Qt looks for a display.
  if (auto status = hadlex::ui::AnswerInfoOptions(argc, argv)) return *status;
  QApplication app(argc, argv);
  // Qt has taken its own options out of argv; what is left must be ours
  // (--data-dir=DIR is the one-word form of --data-dir DIR).
  std::vector<char*> ours;
  for (int i = 0; i < argc; ++i)
    if (!std::string_view(argv[i]).starts_with("--data-dir=")) ours.push_back(argv[i]);
  if (auto status = hadlex::ui::HadlexCommandLine().Parse(static_cast<int>(ours.size()), ours.data()))
    return *status;
  hadlex::ui::CHadlexApp program;
  return program.Run(argc, argv);
}
