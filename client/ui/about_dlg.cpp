#include "about_dlg.h"

namespace hadlex::ui {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {}

}  // namespace hadlex::ui
