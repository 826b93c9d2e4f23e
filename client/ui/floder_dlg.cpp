/*
 * Builds a small dialog that asks for one name: the caller supplies the caption, label and
 * starting text, and reads the answer through Name() after the box is accepted.
 */
#include "floder_dlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui_widgets.h"

namespace hadlex::ui {

CFloderDlg::CFloderDlg(const QString& caption, const QString& label, const QString& initial,
                       QWidget* parent)
    : QDialog(parent) {
  // An empty caption, or an empty label below, falls back to the wording for creating a folder.
  setWindowTitle(caption.isEmpty() ? QString::fromUtf8("创建目录") : caption);
  auto* text = new QLabel(label.isEmpty() ? QString::fromUtf8("目录名称：") : label, this);
  text->setObjectName(IdName(kIdFloderLabel));
  name_ = new QLineEdit(initial, this);
  name_->setObjectName(IdName(kIdFloderName));
  // Selected whole, so that typing replaces the initial name at once.
  name_->selectAll();
  auto* ok = new QPushButton(QString::fromUtf8("确定"), this);
  ok->setObjectName("id1");
  ok->setDefault(true);
  auto* cancel = new QPushButton(QString::fromUtf8("取消"), this);
  cancel->setObjectName("id2");
  auto* grid = new QGridLayout(this);
  grid->addWidget(text, 0, 0);
  grid->addWidget(name_, 0, 1, 1, 2);
  grid->addWidget(ok, 1, 1);
  grid->addWidget(cancel, 1, 2);
  // An empty name is no answer: the box stays open.
  connect(ok, &QPushButton::clicked, this, [this] {
    // Name() trims, so spaces alone count as empty here too.
    if (!Name().isEmpty()) accept();
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QString CFloderDlg::Name() const { return name_->text().trimmed(); }

}  // namespace hadlex::ui
