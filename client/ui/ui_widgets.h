// Small helpers every window uses: control names and message boxes.
#pragma once

#include <QString>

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

}  // namespace hadlex::ui
