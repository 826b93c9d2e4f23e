// Answers the message boxes that open while it lives, in order, and records
// "title|text" of each. Unlike a one-shot handler it cannot outlive the test
// step and answer a box that belongs to a later one.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "ui_fixture.h"

namespace hadlex::ui::testing {

class BoxAnswerer {
 public:
  // One button per box in order (a box without it is closed); closeRest:
  // boxes beyond the answers given are closed (and recorded) too.
  explicit BoxAnswerer(std::vector<QMessageBox::StandardButton> answers, bool closeRest = false)
      : answers_(std::move(answers)), closeRest_(closeRest) {
    Watch();
  }
  // Every box is answered with `every`, or its first button when it has none.
  explicit BoxAnswerer(QMessageBox::StandardButton every) : every_(every) { Watch(); }

  QString First() const { return seen.isEmpty() ? QString() : seen.front(); }

  QStringList seen;

 private:
  void Watch() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box->property("answered").toBool()) return;
      if (next_ < answers_.size()) {
        Record(box);
        if (QAbstractButton* b = box->button(answers_[next_++]))
          b->click();
        else
          box->reject();
      } else if (every_) {
        Record(box);
        QAbstractButton* b = box->button(*every_);
        (b ? b : box->buttons().front())->click();
      } else if (closeRest_) {
        Record(box);
        box->done(0);
      }
    });
    timer_.start(20);
  }
  void Record(QMessageBox* box) {
    box->setProperty("answered", true);
    seen << box->windowTitle() + "|" + box->text();
  }

  std::vector<QMessageBox::StandardButton> answers_;
  bool closeRest_ = false;
  std::optional<QMessageBox::StandardButton> every_;
  size_t next_ = 0;
  QTimer timer_;
};

// An answerer that lives until the test drops it or asks for the next one.
inline std::unique_ptr<BoxAnswerer> AnswerBoxes(std::vector<QMessageBox::StandardButton> buttons) {
  return std::make_unique<BoxAnswerer>(std::move(buttons));
}

inline QString Seen(const char* title, const char* text) {
  return QString::fromUtf8(title) + "|" + QString::fromUtf8(text);
}

template <typename T>
T* Find(QWidget* w, int id) {
  return w->findChild<T*>(QStringLiteral("id%1").arg(id));
}

}  // namespace hadlex::ui::testing

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE
