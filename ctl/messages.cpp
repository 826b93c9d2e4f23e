/*
 * Looks a reason key up in a fixed table of English texts and puts the caller's argument where the
 * text has {arg}. Describe is the way in; it reaches the table through Texts, which builds it at
 * the first lookup and hands it out read-only after that. A key without a row is no error, so a
 * reason that has no text here still reaches the user as its bare key.
 */
#include "messages.h"

#include <map>

namespace ctl {
namespace {

// Returns a reference to one shared map, not a copy. Keys must be unique: std::map keeps a single
// row for a repeated key and drops the other without any error.
const std::map<std::string, std::string>& Texts() {
  // A function-local static is built once, at the first call, and the language makes that safe
  // even when threads arrive together.
  static const std::map<std::string, std::string> texts = {
      {"required", "required"},
      {"too_long", "too long (at most {arg} characters)"},
      {"not_gbk", "holds a character GBK cannot store"},
      {"bad_text", "holds control characters"},
      {"bad_scope", "a scope is a.b.c.d or a.b.c.d-e"},
      {"scope_reversed", "the scope ends before it starts"},
      {"bad_address", "an address is a.b.c.d"},
      {"bad_port", "bad port: {arg}"},
      {"too_many", "at most {arg} entries"},
      {"bad_protocol", "protocol in upper case, e.g. TCP"},
      {"bad_filetype", "bad file type: {arg} (no dot, at most 10 characters)"},
      {"bad_ftpcmd", "bad FTP command: {arg}"},
      {"bad_mac", "a MAC is 00-1a-2b-3c-4d-5e or 00:1a:2b:3c:4d:5e"},
      {"bad_time", "a time is HH:MM:SS"},
      {"time_reversed", "the end must be after the start (seg_kind=1 may span midnight)"},
      {"time_empty", "start and end must differ"},
      {"weekdays_need_kind", "only a segment of seg_kind=1 names weekdays"},
      {"bad_number_list", "bad number list {arg}"},
      {"unknown_timeseg", "no such time segment: {arg}"},
      {"bad_number", "a number is needed"},
      {"out_of_range", "out of range {arg}"},
      {"unknown_field", "no such column"},
      {"same_interface", "the two interfaces must differ"},
      {"table_full", "the engine's table is full"},
      {"not_found", "no such row"},
      {"timeseg_in_use", "time segment used by rule {arg}"},
      {"in_use", "in use"},
      {"changed", "changed by {arg} since it was read; read it again"},
      {"db_error", "database unavailable"},
      {"bad_datetime", "a time is YYYY-MM-DD HH:MM:SS"},
      {"wrong_password", "wrong current password"},
      {"password_short", "at least 8 characters"},
      {"password_long", "at most 64 characters"},
      {"password_weak", "use at least two kinds of characters"},
      {"password_same", "must differ from the old and the factory password"},
      {"user_exists", "the user exists"},
      {"user_protected", "this user cannot be removed"},
      {"bad_role", "a role is admin or auditor"},
      {"bad_request", "bad request"},
      {"cert_unreadable", "the certificate cannot be read (a PEM certificate is needed)"},
      {"key_unreadable", "the key cannot be read (an unencrypted PEM key is needed)"},
      {"key_mismatch", "the key does not belong to the certificate"},
      {"cert_expired", "the certificate has expired"},
      {"cert_not_yet_valid", "the certificate is not valid yet"},
      {"key_weak", "the key is too weak (RSA of 2048 bits or more, or EC P-256 or stronger)"},
      {"bad_backup", "not a configuration backup of this gateway"},
      {"backup_format_version", "a backup of format version {arg} is needed"},
      {"backup_newer", "made by a newer version (database {arg}); not taken"},
      {"bad_backup_table", "the table is not a list of rows"},
      {"unknown_table", "no such table"},
      {"missing_table", "the table is missing from the backup"},
      {"bad_key", "not a key of this table"},
      {"duplicate_key", "key {arg} appears twice"},
  };
  return texts;
}

}  // namespace

// An argument given for a text without {arg} is dropped: "not_found" with "7" gives "no such row".
// An empty argument leaves the text around the placeholder as it stands.
std::string Describe(const std::string& key, const std::string& arg) {
  auto it = Texts().find(key);
  if (it == Texts().end()) return key;
  // Works on a copy, since the table's own text must keep its placeholder for the next call.
  std::string s = it->second;
  size_t at = s.find("{arg}");
  // 5 is the length of "{arg}", so the two change together. Just the first placeholder is filled,
  // so a text can use it once: "bad_port" with "70000" gives "bad port: 70000".
  if (at != std::string::npos) s.replace(at, 5, arg);
  return s;
}

}  // namespace ctl
