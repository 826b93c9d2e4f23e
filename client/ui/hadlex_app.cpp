#include "hadlex_app.h"

#include "main_frame.h"
#include "ui_context.h"

namespace hadlex::ui {

CHadlexApp::CHadlexApp() = default;
CHadlexApp::~CHadlexApp() = default;
int CHadlexApp::Run(int, char**) { return 0; }

}  // namespace hadlex::ui
