// Small helpers the windows share: control names, message boxes and the
// folder names of remote hosts.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "notices.h"

class QWidget;

namespace hadlex::ui {

// The object name of a control with a command id ("id1044"), by which tests
// and the other windows find it.
QString IdName(int id);

// A message box over `parent`, shown as the notice sink shows its boxes so
// that every box of the client looks and is answered alike.
Answer AskBox(QWidget* parent, const char* text, const char* title = kTitleInfo,
              Buttons buttons = Buttons::Ok);

// Qt's own Chinese texts (standard buttons, file and folder pickers) from
// qtbase_zh_CN.qm in Qt's translations folder. False when it is missing.
bool InstallQtChinese();

// Components after the host of "\\host\share\dir" ('\' only): 0 for "\\host",
// 1 for "\\host\share", ...
int UncDepth(const std::string& unc);
// The folder above ("\\host" stays itself).
std::string UncParent(const std::string& unc);
// The host's shares a user may browse: administrative ones (with "$") are
// left out. False when the host could not be asked.
bool VisibleShareNames(const std::string& host, std::vector<std::string>& names);

// Starts a program with its arguments (argv[0] first), no shell, without
// waiting for it. False when it could not be started.
bool StartDetached(const std::vector<std::string>& argv);

}  // namespace hadlex::ui
