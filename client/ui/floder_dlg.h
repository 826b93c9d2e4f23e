// The folder-name box used by new folder and rename.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;

namespace hadlex::ui {

inline constexpr int kIdFloderLabel = 1096;
inline constexpr int kIdFloderName = 1095;

class CFloderDlg : public QDialog {
  Q_OBJECT
 public:
  CFloderDlg(const QString& caption, const QString& label, const QString& initial,
             QWidget* parent = nullptr);
  // The name typed, trimmed.
  QString Name() const;

 private:
  QLineEdit* name_ = nullptr;
};

}  // namespace hadlex::ui
