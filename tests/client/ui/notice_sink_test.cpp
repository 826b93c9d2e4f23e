// The bridge from engine threads to the GUI thread.
#include <QAbstractButton>
#include <QMessageBox>
#include <QThread>
#include <future>
#include <thread>

#include "dialog_boxes.h"
#include "ui_fixture.h"

namespace hadlex::ui::testing {
namespace {

// Checks that QtNoticeSink carries notices and questions from a worker thread to the GUI thread,
// and that its boxes look and answer as asked. Notices are posted and the worker moves on, while
// Ask holds its caller until there is an answer. The test thread is the GUI thread, so it must
// pump events before anything posted by a worker can arrive. Modal boxes block their caller, so
// whatever answers them is set up before the call that opens them.
TEST(NoticeSinkTest, NoticesFromAWorkerArriveInOrderOnTheGuiThread) {
  QtNoticeSink sink;
  std::vector<int> seen;
  bool onGui = true;
  // With no context object the lambda runs in whichever thread emits the signal, so the thread
  // check below really tests where the sink emits.
  QObject::connect(&sink, &QtNoticeSink::notice, [&](int code) {
    seen.push_back(code);
    onGui = onGui && QThread::currentThread() == QApplication::instance()->thread();
  });
  QObject::connect(&sink, &QtNoticeSink::gatewayNotice, [&](int code) { seen.push_back(code); });
  std::thread worker([&] {
    for (int c : {1033, 1034, 1043}) sink.Notice(c);
    sink.GatewayNotice(kNoticeGatewayLost);
  });
  // The GUI thread is blocked here and handles no events, so Notice and GatewayNotice must return
  // without waiting for it; otherwise this join would never end.
  worker.join();
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<int>{1033, 1034, 1043, kNoticeGatewayLost}));
  EXPECT_TRUE(onGui);
}

TEST(NoticeSinkTest, QuestionFromAWorkerWaitsForTheBox) {
  QtNoticeSink sink;
  BoxAnswerer boxes({QMessageBox::No});
  Question q;
  q.text = "确认要退出吗？";
  q.title = kTitleConfirm;
  q.buttons = Buttons::YesNo;
  auto answer = std::async(std::launch::async, [&] { return sink.Ask(q).answer; });
  // Calling get() straight away would block the GUI thread, and the box the worker is waiting for
  // could never be shown. Polling with a zero wait keeps events flowing until the answer is ready.
  ASSERT_TRUE(PumpUntil([&] {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(answer.get(), Answer::No);
  EXPECT_EQ(boxes.seen, QStringList{Seen(kTitleConfirm, "确认要退出吗？")});
}

TEST(NoticeSinkTest, TimedBoxGivesItsTimeoutAnswerAndKindsUseTheirDialog) {
  QtNoticeSink sink;
  Question q;
  q.text = "x";
  q.buttons = Buttons::YesNo;
  q.timeout = std::chrono::milliseconds(100);
  q.onTimeout = Answer::Yes;
  // Nobody answers this box: it closes itself after 100 ms and gives onTimeout.
  EXPECT_EQ(sink.Ask(q).answer, Answer::Yes);

  sink.SetDialogFactory("overwrite", [](const Question& asked, QWidget*) {
    return Reply{Answer::Rename, asked.input + ".new"};
  });
  q.kind = "overwrite";
  q.input = "clip.mxf";
  Reply r = sink.Ask(q);
  EXPECT_EQ(r.answer, Answer::Rename);
  EXPECT_EQ(r.input, "clip.mxf.new");

  sink.SetSilent(true);
  // Without the kind the factory above no longer applies, and without the timeout no timer runs,
  // so the Yes must come from silent mode.
  q.kind.clear();
  q.timeout = {};
  EXPECT_EQ(sink.Ask(q).answer, Answer::Yes) << "silent: the default answer";
}

// The boxes speak the window's language: a text that says click '是' has a
// '是' button, OK reads 确定, and a box titled 警告 shows the warning icon.
TEST(NoticeSinkTest, BoxesHaveChineseButtonsAndTheRightIcon) {
  struct Case {
    const char* title;
    Buttons buttons;
    QMessageBox::Icon icon;
    QStringList texts;
  };
  // The first and third rows share a title but differ in icon: Yes/No buttons make it a question,
  // a lone OK leaves it as information.
  const Case cases[] = {
      {kTitleInfo, Buttons::YesNo, QMessageBox::Question,
       {QString::fromUtf8("是(&Y)"), QString::fromUtf8("否(&N)")}},
      {kTitleWarning, Buttons::Ok, QMessageBox::Warning, {QString::fromUtf8("确定")}},
      {kTitleInfo, Buttons::Ok, QMessageBox::Information, {QString::fromUtf8("确定")}},
      {kTitleConfirm, Buttons::OkCancel, QMessageBox::Question,
       {QString::fromUtf8("确定"), QString::fromUtf8("取消")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    QStringList texts;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Set before ShowBox, which does not return until this hook rejects the box. If no message box
    // appears, icon stays NoIcon and texts stays empty, so the comparisons fail.
    WhenModal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box) return;
      icon = box->icon();
      for (QAbstractButton* b : box->buttons()) texts << b->text();
      box->reject();
    });
    Question q;
    q.text = "任务队列有任务正在运行，点击'是'继续退出？";
    q.title = c.title;
    q.buttons = c.buttons;
    QtNoticeSink::ShowBox(q, nullptr);
    // Button order depends on the platform's style, so both lists are sorted before they are
    // compared.
    texts.sort();
    QStringList want = c.texts;
    want.sort();
    EXPECT_EQ(texts, want);
    EXPECT_EQ(icon, c.icon);
  }
}

}  // namespace
}  // namespace hadlex::ui::testing
