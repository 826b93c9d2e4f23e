// The about box: product title, version and maker line.
#pragma once

#include <QDialog>

namespace hadlex::ui {

inline constexpr const char* kHadlexVersion = "1.3.1";

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace hadlex::ui
