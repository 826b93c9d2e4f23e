// Answers the message boxes a dialog shows, one button per box in order,
// and keeps what each box said as "title|text".
#pragma once

#include <QAbstractButton>
#include <QMessageBox>
#include <memory>
#include <vector>

#include "ui_fixture.h"

namespace hadlex::ui::testing {

struct BoxLog {
  std::vector<QString> seen;
};

inline void AnswerNext(const std::shared_ptr<BoxLog>& log, std::vector<QMessageBox::StandardButton> buttons) {
  if (buttons.empty()) return;
  WhenModal([log, buttons](QWidget* w) mutable {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) {
      log->seen.push_back("not a box: " + w->windowTitle());
      return;
    }
    log->seen.push_back(box->windowTitle() + "|" + box->text());
    const auto button = buttons.front();
    buttons.erase(buttons.begin());
    AnswerNext(log, buttons);
    if (auto* b = box->button(button))
      b->click();
    else
      box->reject();
  });
}

inline std::shared_ptr<BoxLog> AnswerBoxes(std::vector<QMessageBox::StandardButton> buttons) {
  auto log = std::make_shared<BoxLog>();
  AnswerNext(log, std::move(buttons));
  return log;
}

inline QString Seen(const char* title, const char* text) {
  return QString::fromUtf8(title) + "|" + QString::fromUtf8(text);
}

// While it lives, closes every box that opens and records it: for steps
// that must show no box at all.
class BoxGuard {
 public:
  BoxGuard() : log_(std::make_shared<BoxLog>()) {
    QObject::connect(&timer_, &QTimer::timeout, [log = log_] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        log->seen.push_back(box->windowTitle() + "|" + box->text());
        box->reject();
      }
    });
    timer_.start(20);
  }
  const std::vector<QString>& Seen() const { return log_->seen; }

 private:
  std::shared_ptr<BoxLog> log_;
  QTimer timer_;
};

template <typename T>
T* Find(QWidget* w, int id) {
  return w->findChild<T*>(QStringLiteral("id%1").arg(id));
}

}  // namespace hadlex::ui::testing

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE
