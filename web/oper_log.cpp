/*
 * Writes operation rows to the event log, turning UTF-8 into GBK and cutting each text to a fixed
 * number of characters. WriteOperLogParts splits a long detail into numbered rows and passes each
 * one to WriteOperLog, which does the insert.
 */
#include "oper_log.h"

#include <vector>

#include "db_stmt.h"
#include "debuglog.h"
#include "gbk_text.h"

namespace web {
namespace {

// GBK of the first max characters of a UTF-8 text; characters GBK lacks become '?'.
std::string GbkCut(const std::string& utf8, size_t max) {
  // The lead byte gives the length of a character, so a cut falls between characters and one that
  // does not convert costs a single '?', not the whole text.
  std::string out;
  size_t chars = 0, i = 0;
  while (i < utf8.size() && chars < max) {
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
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

int WriteOperLogParts(const Operator& who, int oper_type, bool success, const std::string& head,
                      const std::string& detail) {
  constexpr size_t kRow = 200;
  if (detail.empty()) return WriteOperLog(who, oper_type, success, head);
  if (Utf8Length(head) + 2 + Utf8Length(detail) <= kRow) return WriteOperLog(who, oper_type, success, head + ": " + detail);
  // Characters of detail one row takes, with room for " (nn/nn): ".
  size_t head_chars = Utf8Length(head) + 10;
  // A head of 30 characters leaves 200 - 40 = 160 for the detail, so 400 characters of it take
  // three rows: 160, 160 and 80.
  size_t room = head_chars < kRow - 20 ? kRow - head_chars : 20;
  std::vector<std::string> parts;
  std::string part;
  size_t chars = 0;
  for (size_t i = 0; i < detail.size();) {
    size_t n = 1;
    unsigned char c = static_cast<unsigned char>(detail[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    part += detail.substr(i, n);
    i += n;
    if (++chars == room) {
      parts.push_back(part);
      part.clear();
      chars = 0;
    }
  }
  if (!part.empty()) parts.push_back(part);
  // A row that fails does not stop the later ones, but the result stays -1.
  int rc = 0;
  for (size_t k = 0; k < parts.size(); ++k)
    if (WriteOperLog(who, oper_type, success,
                     head + " (" + std::to_string(k + 1) + "/" + std::to_string(parts.size()) + "): " + parts[k]) != 0)
      rc = -1;
  return rc;
}

}  // namespace web
