/*
 * Lays out the about box in its constructor as one row of icon, text column and default OK button,
 * whose click accepts and closes the dialog.
 */
#include "about_dlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace hadlex::ui {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("关于 Hadlex"));
  auto* layout = new QHBoxLayout(this);
  auto* icon = new QLabel(this);
  // The icon comes from the current widget style, so no image file has to be supplied.
  icon->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  auto* title = new QLabel(QStringLiteral("Hadlex ") + QString::fromUtf8(kHadlexVersion), this);
  title->setObjectName(QStringLiteral("title"));
  auto* maker = new QLabel(QString::fromUtf8("ZEL 网关传输客户端"), this);
  maker->setObjectName(QStringLiteral("maker"));
  texts->addWidget(title);
  texts->addWidget(maker);
  // Adding the column to the row hands its ownership to the parent layout.
  layout->addLayout(texts, 1);

  auto* ok = new QPushButton(QString::fromUtf8("确定"), this);
  ok->setObjectName(QStringLiteral("id1"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignTop);
}

}  // namespace hadlex::ui
