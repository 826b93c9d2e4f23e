#include "tool_wnd.h"

#include <algorithm>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QCheckBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "client_settings.h"
#include "error_text.h"
#include "platform/smb_share.h"
#include "ui_widgets.h"

namespace hadlex::ui {
namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

struct ButtonRow {
  int id;
  const char* tip;
  QStyle::StandardPixmap icon;
};

// Left to right, as the bar shows them.
constexpr ButtonRow kButtons[] = {
    {tool_id::kNewTab, "新建标签", QStyle::SP_FileIcon},
    {tool_id::kCloseTab, "删除标签", QStyle::SP_DialogCloseButton},
    {tool_id::kAddTask, "添加任务", QStyle::SP_ArrowRight},
    {tool_id::kDeleteTask, "删除任务", QStyle::SP_DialogDiscardButton},
    {tool_id::kStartTask, "开始", QStyle::SP_MediaPlay},
    {tool_id::kPauseTask, "暂停", QStyle::SP_MediaPause},
    {tool_id::kDeleteFile, "删除文件/文件夹", QStyle::SP_TrashIcon},
    {tool_id::kNewFolder, "创建目录", QStyle::SP_FileDialogNewFolder},
    {tool_id::kRename, "重命名", QStyle::SP_FileLinkIcon},
    {tool_id::kSettings, "设置", QStyle::SP_FileDialogInfoView},
    {tool_id::kToggleBar, "显示或隐藏快速连接", QStyle::SP_TitleBarShadeButton},
    {tool_id::kExit, "退出", QStyle::SP_BrowserStop},
};

// The text is trimmed, so a stray space around a pasted host does not fail the address check.
// Connect reads the password without this helper because spaces there may be part of it.
std::string Text(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

}  // namespace

CToolWnd::CToolWnd(UiContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(4, 2, 4, 2);
  rows->setSpacing(2);

  auto* icons = new QHBoxLayout;
  for (const ButtonRow& b : kButtons) {
    auto* button = new QToolButton(this);
    button->setObjectName(IdName(b.id));
    button->setIcon(style()->standardIcon(b.icon));
    button->setToolTip(U(b.tip));
    button->setAutoRaise(true);
    const int id = b.id;
    connect(button, &QToolButton::clicked, this, [this, id] { emit command(id); });
    icons->addWidget(button);
  }
  progress_ = new QProgressBar(this);
  progress_->setObjectName(IdName(tool_id::kProgress));
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(true);
  icons->addWidget(progress_, 1);
  rows->addLayout(icons);

  connectRow_ = new QWidget(this);
  connectRow_->setObjectName(QStringLiteral("connectRow"));
  auto* row = new QHBoxLayout(connectRow_);
  row->setContentsMargins(0, 0, 0, 0);
  auto addLabelled = [&](const char* label, QWidget* w, int id) {
    w->setObjectName(IdName(id));
    row->addWidget(new QLabel(U(label), connectRow_));
    row->addWidget(w);
  };
  sites_ = new QComboBox(connectRow_);
  sites_->setMinimumWidth(120);
  addLabelled("站点名称:", sites_, tool_id::kSiteCombo);
  address_ = new QLineEdit(connectRow_);
  addLabelled("IP地址:", address_, tool_id::kAddress);
  user_ = new QLineEdit(connectRow_);
  addLabelled("用户名:", user_, tool_id::kUser);
  password_ = new QLineEdit(connectRow_);
  password_->setEchoMode(QLineEdit::Password);
  addLabelled("密码:", password_, tool_id::kPassword);

  // Every connection made here is SMB: the port, anonymous and protocol
  // controls stay hidden.
  auto* port = new QLineEdit(connectRow_);
  port->setObjectName(QStringLiteral("port"));
  auto* anonymous = new QCheckBox(U("匿名"), connectRow_);
  anonymous->setObjectName(QStringLiteral("anonymous"));
  auto* ftp = new QRadioButton(QStringLiteral("FTP"), connectRow_);
  ftp->setObjectName(QStringLiteral("ftp"));
  auto* smb = new QRadioButton(QStringLiteral("SMB"), connectRow_);
  smb->setObjectName(QStringLiteral("smb"));
  smb->setChecked(true);
  for (QWidget* w : {static_cast<QWidget*>(port), static_cast<QWidget*>(anonymous),
                     static_cast<QWidget*>(ftp), static_cast<QWidget*>(smb)}) {
    row->addWidget(w);
    w->hide();
  }

  connect_ = new QPushButton(U(kConnectText), connectRow_);
  connect_->setObjectName(IdName(tool_id::kConnect));
  row->addWidget(connect_);
  row->addStretch(1);
  rows->addWidget(connectRow_);

  connect(connect_, &QPushButton::clicked, this, &CToolWnd::Connect);
  for (QLineEdit* e : {address_, user_, password_})
    connect(e, &QLineEdit::returnPressed, this, &CToolWnd::Connect);
  connect(sites_, qOverload<int>(&QComboBox::activated), this, &CToolWnd::ChooseSite);
  connect(&ctx_.sink, &QtNoticeSink::sitesChanged, this, &CToolWnd::RefreshSites);

  connector_ = [env = ctx_.env](const std::string& server, const std::string& user,
                                const std::string& password, std::string& error) {
    int ok = env->connectShare ? env->connectShare(server, user, password) : 0;
    if (!ok) {
      // The user reads what it means; the log keeps what the system said.
      const int e = LastShareError();
      error = PlainShareErrorText(e);
      env->Log("连接远程主机[" + server + "]发生错误," + ErrorLogText(e), kLevelErr);
    }
    return ok;
  };
  RefreshSites();
}

CToolWnd::~CToolWnd() {
  // Destroying a joinable std::thread ends the program, so the attempt is waited for here. A
  // Finish call still queued afterwards finds its QPointer null and does nothing.
  if (worker_.joinable()) worker_.join();
}

void CToolWnd::SetHostShown(std::function<bool(const std::string&)> shown) {
  hostShown_ = std::move(shown);
}

void CToolWnd::SetConnector(Connector connector) { connector_ = std::move(connector); }

void CToolWnd::SetConnectRowVisible(bool visible) { connectRow_->setVisible(visible); }

// Rebuilds the combo in the order of Sites(), which ChooseSite relies on when it uses the combo
// index as a list index. The selection is found again by name; if that site is gone, findText
// gives -1 and nothing is selected.
void CToolWnd::RefreshSites() {
  const QString current = sites_->currentText();
  sites_->clear();
  for (const SiteRecord& s : ctx_.sites->Sites()) sites_->addItem(QString::fromStdString(s.siteName));
  sites_->setCurrentIndex(sites_->findText(current));
}

void CToolWnd::ChooseSite(int index) {
  const auto& list = ctx_.sites->Sites();
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  const SiteRecord& s = list[index];
  address_->setText(QString::fromStdString(s.host));
  user_->setText(QString::fromStdString(CredentialText(s.user)));
  password_->setText(QString::fromStdString(CredentialText(s.password)));
}

// A name that is not in the combo leaves it unselected, and Connect then sends an empty siteName.
// The host and credentials are filled in either way.
void CToolWnd::FillFromSite(const SiteRecord& site) {
  sites_->setCurrentIndex(sites_->findText(QString::fromStdString(site.siteName)));
  address_->setText(QString::fromStdString(site.host));
  user_->setText(QString::fromStdString(CredentialText(site.user)));
  password_->setText(QString::fromStdString(CredentialText(site.password)));
}

// Goes through a SiteRecord so that the saved credentials pass the same CredentialText step as
// those of a listed site.
void CToolWnd::FillFromLast() {
  const LastSite& last = ctx_.settings.last;
  SiteRecord s;
  s.siteName = last.name;
  s.host = last.ip;
  s.user = last.user;
  s.password = last.password;
  FillFromSite(s);
}

// Must run on the GUI thread, as it reads the widgets and may show messages. The checks run in
// order and the first failure ends the call with one message, before any state has changed.
void CToolWnd::Connect() {
  if (connecting_) return;
  const std::string host = Text(address_);
  if (ctx_.settings.localAddress.empty()) {
    ctx_.sink.ShowMessage(kMsgNoLocalAdapter, kTitleInfo);
    return;
  }
  if (hostShown_ && hostShown_(host)) {
    ctx_.sink.ShowMessage(kMsgSiteInRemoteTab, kTitleInfo);
    return;
  }
  if (!IsValidIPv4(host)) {
    ctx_.sink.ShowMessage(kMsgSiteBadAddress, kTitleWarning);
    return;
  }
  SiteRecord site;
  site.siteName = sites_->currentText().toStdString();
  site.host = host;
  site.user = Text(user_);
  site.password = password_->text().toStdString();
  site.siteType = kSiteTypeSmb;

  // Set before the thread starts, so the controls already show the attempt when Finish is queued.
  connecting_ = true;
  connect_->setText(U(kConnectingText));
  connect_->setEnabled(false);
  // An empty range (0 to 0) makes QProgressBar show a busy indicator, since the length of a
  // connect is unknown.
  progress_->setRange(0, 0);
  // The previous thread has already queued its Finish, or connecting_ would still be set, so this
  // join is short. It is needed because assigning to a joinable std::thread ends the program.
  if (worker_.joinable()) worker_.join();
  QPointer<CToolWnd> self(this);
  // Everything is captured by value, so later edits to the row or a call to SetConnector do not
  // affect the running attempt.
  worker_ = std::thread([self, connector = connector_, site] {
    std::string error;
    const bool ok = connector && connector("\\\\" + site.host, site.user, site.password, error) == 1;
    // The bar may be gone by now; the pointer is only read on the GUI thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [self, ok, site, error] {
          if (self) self->Finish(ok, site, error);
        },
        Qt::QueuedConnection);
  });
}

// Values are clamped to the bar: -1 shows 0 and clears the tooltip, while 45 shows 45 with the
// percentage in the tooltip.
void CToolWnd::ShowQueueProgress(int percent) {
  if (connecting_) return;  // the bar is busy with the connect
  progress_->setValue(std::clamp(percent, 0, 100));
  progress_->setToolTip(percent < 0 ? QString() : U("任务队列总进度:%1%").arg(percent));
}

// The controls are restored before the signal or the message box, so a handler of connected
// already sees the bar idle and may start another connect.
void CToolWnd::Finish(bool ok, const SiteRecord& site, const std::string& error) {
  connecting_ = false;
  connect_->setText(U(kConnectText));
  connect_->setEnabled(true);
  progress_->setRange(0, 100);
  if (ok) {
    emit connected(site);
    return;
  }
  char text[512];
  std::snprintf(text, sizeof text, kMsgConnectFailed, error.c_str());
  ctx_.log->Write(text, kLevelErr);
  ctx_.sink.ShowMessage(text, kTitleInfo);
}

}  // namespace hadlex::ui
