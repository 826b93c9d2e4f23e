#include "floder_dlg.h"

#include <QLineEdit>

namespace hadlex::ui {

CFloderDlg::CFloderDlg(const QString& caption, const QString& label, const QString& initial,
                       QWidget* parent)
    : QDialog(parent) {
  (void)caption;
  (void)label;
  name_ = new QLineEdit(initial, this);
}

QString CFloderDlg::Name() const { return name_->text().trimmed(); }

}  // namespace hadlex::ui
