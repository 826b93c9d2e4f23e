// A UiContext over a fresh temporary data folder, plus helpers to drive
// windows from a test: pump events until a condition holds, and answer the
// next box that opens.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "temp_dir.h"
#include "ui_context.h"

namespace hadlex::ui::testing {

// Processes events until `done` holds or the time runs out.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

inline void Pump(std::chrono::milliseconds time) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < time.count()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Runs `act` on the next modal box or dialog that becomes active (checked
// every 20 ms for up to 5 s): e.g. read its text and press a button.
inline void WhenModal(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer;
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(timer, &QTimer::timeout, [timer, act, started] {
    QWidget* w = QApplication::activeModalWidget();
    if (w) {
      timer->stop();
      timer->deleteLater();
      act(w);
    } else if (started->elapsed() > 5000) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(20);
}

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiContextOptions o;
    o.realShares = false;
    ctx = std::make_unique<UiContext>(dir.Path(), o);
  }
  void TearDown() override { ctx.reset(); }

  hadlex::test::TempDir dir;
  std::unique_ptr<UiContext> ctx;
};

}  // namespace hadlex::ui::testing
