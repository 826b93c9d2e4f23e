/*
 * Carries notices and questions from whichever thread raises them to the thread this object lives
 * on. Notices are posted and return at once, even when raised on that thread, while Ask holds its
 * caller until there is a reply. AskHere picks the factory registered for the question's kind, or
 * ShowBox when there is none. The mutex guards the factories and the parent window, which may be
 * set while another thread asks.
 */
#include "qt_notice_sink.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

namespace hadlex::ui {

QtNoticeSink::QtNoticeSink(QObject* parent) : QObject(parent) {}

void QtNoticeSink::SetDialogParent(QWidget* parent) {
  std::lock_guard g(mu_);
  parent_ = parent;
}

void QtNoticeSink::SetDialogFactory(const std::string& kind, DialogFactory factory) {
  std::lock_guard g(mu_);
  factories_[kind] = std::move(factory);
}

// Signals are emitted from the sink's own thread so that every receiver sees
// them in the order the engine raised them.
void QtNoticeSink::GatewayNotice(int code) {
  QMetaObject::invokeMethod(this, [this, code] { emit gatewayNotice(code); }, Qt::QueuedConnection);
}

void QtNoticeSink::LogNotice(const LogEntry& entry) {
  QMetaObject::invokeMethod(this, [this, entry] { emit logEntry(entry); }, Qt::QueuedConnection);
}

void QtNoticeSink::SitesChanged() {
  QMetaObject::invokeMethod(this, [this] { emit sitesChanged(); }, Qt::QueuedConnection);
}

// The lambda holds its own shared_ptr, so the task stays alive until the notice is delivered, even
// if the queue lets go of it meanwhile.
void QtNoticeSink::TaskNotice(int code, const std::shared_ptr<CTask>& task) {
  QMetaObject::invokeMethod(this, [this, code, task] { emit taskNotice(code, task); },
                            Qt::QueuedConnection);
}

void QtNoticeSink::Notice(int code) {
  QMetaObject::invokeMethod(this, [this, code] { emit notice(code); }, Qt::QueuedConnection);
}

Reply QtNoticeSink::Ask(const Question& q) {
  if (silent_ || !QApplication::instance()) return DefaultReply(q);
  // A blocking call to one's own thread would deadlock, so this case goes straight to AskHere.
  if (QThread::currentThread() == thread()) return AskHere(q);
  Reply r;
  // Capturing q and r by reference works because the caller waits here until AskHere has returned.
  // The caller must not hold a lock the GUI thread needs, or both wait forever.
  QMetaObject::invokeMethod(this, [&] { r = AskHere(q); }, Qt::BlockingQueuedConnection);
  return r;
}

Reply QtNoticeSink::AskHere(const Question& q) {
  DialogFactory factory;
  QWidget* parent;
  {
    // The factory is copied out so that mu_ is free while the dialog is open; its event loop may
    // run code that calls the setters.
    std::lock_guard g(mu_);
    auto it = factories_.find(q.kind);
    if (it != factories_.end()) factory = it->second;
    parent = parent_;
  }
  // Silence may have been switched on while the question waited for the GUI thread.
  if (silent_) return DefaultReply(q);
  return factory ? factory(q, parent) : ShowBox(q, parent);
}

Reply QtNoticeSink::ShowBox(const Question& q, QWidget* parent) {
  QMessageBox box(parent);
  box.setWindowTitle(QString::fromStdString(q.title));
  box.setText(QString::fromStdString(q.text));
  struct Choice {
    QMessageBox::StandardButton button;
    Answer answer;
  };
  // The order matters: the last entry is the answer for a box closed without a button, so
  // YesNoCancel gives Cancel and YesNo gives No.
  std::vector<Choice> choices;
  switch (q.buttons) {
    case Buttons::Ok: choices = {{QMessageBox::Ok, Answer::Ok}}; break;
    case Buttons::OkCancel: choices = {{QMessageBox::Ok, Answer::Ok}, {QMessageBox::Cancel, Answer::Cancel}}; break;
    case Buttons::YesNo: choices = {{QMessageBox::Yes, Answer::Yes}, {QMessageBox::No, Answer::No}}; break;
    case Buttons::YesNoCancel:
      choices = {{QMessageBox::Yes, Answer::Yes}, {QMessageBox::No, Answer::No},
                 {QMessageBox::Cancel, Answer::Cancel}};
      break;
  }
  QMessageBox::StandardButtons set;
  for (const auto& c : choices) set |= c.button;
  box.setStandardButtons(set);
  // A warning looks like one; a question asks; anything else informs.
  if (q.title == kTitleWarning)
    box.setIcon(QMessageBox::Warning);
  else
    box.setIcon(q.buttons == Buttons::Ok ? QMessageBox::Information : QMessageBox::Question);
  bool timedOut = false;
  if (q.timeout.count() > 0) {
    // With the box as context, the timer dies with it and cannot touch timedOut after an early
    // answer.
    QTimer::singleShot(q.timeout, &box, [&] {
      timedOut = true;
      box.done(0);
    });
  }
  box.exec();
  // Tested before the buttons, because onTimeout may differ from the negative answer.
  if (timedOut) return Reply{q.onTimeout, {}};
  auto* clicked = box.clickedButton();
  for (const auto& c : choices)
    if (clicked && clicked == box.button(c.button)) return Reply{c.answer, {}};
  // Closed with Escape or the title bar: the box's negative answer.
  return Reply{choices.size() > 1 ? choices.back().answer : Answer::Ok, {}};
}

}  // namespace hadlex::ui
