/*
 * Writes one operation row to the event log. Each text is converted from UTF-8 to GBK and cut to a
 * fixed number of characters before it is bound as a statement parameter.
 */
#include "oper_log.h"

#include "db_stmt.h"
#include "debuglog.h"
#include "gbk_text.h"

namespace web {
namespace {

// GBK of the first max characters of a UTF-8 text; characters GBK lacks become '?'.
std::string GbkCut(const std::string& utf8, size_t max) {
  std::string out;
  size_t chars = 0, i = 0;
  while (i < utf8.size() && chars < max) {
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells the length of the character: 0xE4 means 3 bytes. Stepping by whole
    // characters keeps the cut from splitting one.
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    // substr stops at the end of the text, so a sequence broken off there is handed over short.
    auto g = Utf8ToGbk(utf8.substr(i, n));
    out += g ? *g : "?";
    i += n;
    ++chars;
  }
  return out;
}

}  // namespace

int WriteOperLog(const Operator& who, int oper_type, bool success, const std::string& content) {
  if (!DbUsable()) return -1;
  return StmtExec(
      "INSERT INTO t_log_info (log_type, log_content, oper_user_id, oper_user_name, oper_ip, log_datetime,"
      " oper_type, oper_result) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {std::string(kOperLogType), GbkCut(content, 200), GbkCut(who.user_id, 8), GbkCut(who.user_name, 30),
       GbkCut(who.ip, 15), LocalTimeText(), static_cast<long long>(oper_type), static_cast<long long>(success ? 1 : 0)});
}

}  // namespace web
