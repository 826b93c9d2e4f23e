// The program: start-up checks, the data folder, the engine objects and the
// main window shown maximised; the orderly exit.
#pragma once

#include <memory>

namespace hadlex::ui {

class CMainFrame;
class UiContext;

class CHadlexApp {
 public:
  CHadlexApp();
  ~CHadlexApp();
  CHadlexApp(const CHadlexApp&) = delete;
  CHadlexApp& operator=(const CHadlexApp&) = delete;

  // Runs the program; needs a QApplication. Returns the exit status.
  int Run(int argc, char** argv);

 private:
  std::unique_ptr<UiContext> ctx_;
  std::unique_ptr<CMainFrame> frame_;
};

}  // namespace hadlex::ui
