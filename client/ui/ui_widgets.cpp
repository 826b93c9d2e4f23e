#include "ui_widgets.h"

#include "qt_notice_sink.h"

namespace hadlex::ui {

QString IdName(int id) { return QStringLiteral("id%1").arg(id); }

Answer AskBox(QWidget* parent, const char* text, const char* title, Buttons buttons) {
  Question q;
  q.text = text;
  q.title = title;
  q.buttons = buttons;
  return QtNoticeSink::ShowBox(q, parent).answer;
}

}  // namespace hadlex::ui
