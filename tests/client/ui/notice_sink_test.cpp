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

TEST(NoticeSinkTest, NoticesFromAWorkerArriveInOrderOnTheGuiThread) {
  QtNoticeSink sink;
  std::vector<int> seen;
  bool onGui = true;
  QObject::connect(&sink, &QtNoticeSink::notice, [&](int code) {
    seen.push_back(code);
    onGui = onGui && QThread::currentThread() == QApplication::instance()->thread();
  });
  QObject::connect(&sink, &QtNoticeSink::gatewayNotice, [&](int code) { seen.push_back(code); });
  std::thread worker([&] {
    for (int c : {1033, 1034, 1043}) sink.Notice(c);
    sink.GatewayNotice(kNoticeGatewayLost);
  });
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
  q.kind.clear();
  q.timeout = {};
  EXPECT_EQ(sink.Ask(q).answer, Answer::Yes) << "silent: the default answer";
}

}  // namespace
}  // namespace hadlex::ui::testing
