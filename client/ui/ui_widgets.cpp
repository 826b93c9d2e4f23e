/*
 * Holds independent helpers for the windows: control names, boxes, Qt's Chinese texts, UNC path
 * arithmetic, share listing and program start. Only InstallQtChinese keeps state between calls.
 */
#include "ui_widgets.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QProcess>
#include <QStringList>
#include <QTranslator>

#include "platform/smb_share.h"
#include "qt_notice_sink.h"

namespace hadlex::ui {

QString IdName(int id) { return QStringLiteral("id%1").arg(id); }

Answer AskBox(QWidget* parent, const char* text, const char* title, Buttons buttons) {
  Question q;
  q.text = text;
  q.title = title;
  q.buttons = buttons;
  return QtNoticeSink::ShowBox(q, parent).answer;
}

// Needs the application object, which owns the translator. Success is remembered and later calls
// return at once; after a failed load the next call tries again, though the default locale stays
// set.
bool InstallQtChinese() {
  static QTranslator* installed = nullptr;
  if (installed) return true;
  // Every text of the client is Chinese: so are the type names the MIME
  // database gives, whatever the desktop's language.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  auto* t = new QTranslator(QCoreApplication::instance());
  if (!t->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete t;
    return false;
  }
  QCoreApplication::installTranslator(t);
  installed = t;
  return true;
}

// Counting starts after the two leading backslashes, and one at the very end is ignored:
// "\\host\share" and "\\host\share\" both give 1.
int UncDepth(const std::string& unc) {
  int depth = 0;
  for (size_t i = 2; i < unc.size(); ++i)
    if (unc[i] == '\\' && i + 1 < unc.size()) ++depth;
  return depth;
}

std::string UncParent(const std::string& unc) {
  size_t cut = unc.find_last_of('\\');
  // A cut at 0 or 1 lies in the leading backslashes, so "\\host" is returned whole while
  // "\\host\share" becomes "\\host".
  return cut != std::string::npos && cut > 1 ? unc.substr(0, cut) : unc;
}

// On failure names is left empty; true with no names means the host answered but has nothing to
// show.
bool VisibleShareNames(const std::string& host, std::vector<std::string>& names) {
  names.clear();
  std::vector<ShareInfo> shares;
  if (!ListShares(host, shares)) return false;
  for (const ShareInfo& s : shares)
    if (s.name.find('$') == std::string::npos) names.push_back(s.name);
  return true;
}

bool StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  QStringList args;
  for (size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  return QProcess::startDetached(QString::fromStdString(argv[0]), args);
}

}  // namespace hadlex::ui
