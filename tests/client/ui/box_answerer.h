// Answers the message boxes that open while it lives, in order, and records
// "title|text" of each. Unlike a one-shot handler it cannot outlive the test
// step and answer a box that belongs to a later one.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <vector>

namespace hadlex::ui::testing {

class BoxAnswerer {
 public:
  // closeRest: boxes beyond the answers given are closed (and recorded) too.
  explicit BoxAnswerer(std::vector<QMessageBox::StandardButton> answers, bool closeRest = false)
      : answers_(std::move(answers)), closeRest_(closeRest) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      if (next_ < answers_.size()) {
        seen << box->windowTitle() + "|" + box->text();
        box->button(answers_[next_++])->click();
      } else if (closeRest_) {
        seen << box->windowTitle() + "|" + box->text();
        box->done(0);
      }
    });
    timer_.start(20);
  }
  QString First() const { return seen.isEmpty() ? QString() : seen.front(); }

  QStringList seen;

 private:
  std::vector<QMessageBox::StandardButton> answers_;
  bool closeRest_;
  size_t next_ = 0;
  QTimer timer_;
};

}  // namespace hadlex::ui::testing
