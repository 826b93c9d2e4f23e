// The whole configuration the console edits as one file: every rule table
// and setting, taken back only when all of it passes the checks of an edit.
// User rows (and so the password hashes) are not part of it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "rule_tables.h"

namespace web {

inline constexpr const char* kBackupFormat = "zel-config-backup";
inline constexpr int kBackupFormatVersion = 1;

// {"format", "format_version", "schema_version", "created", "tables": {name: rows}};
// false when the database cannot be read.
bool MakeBackup(nlohmann::json* out);

// One problem of a backup: where it is (table, row from 1, field) and why
// (a reason key of the language table and its argument).
struct BackupError {
  std::string table;
  long row = 0;  // 0: the table or the file as a whole
  std::string field, key, arg;
};

struct RestoreResult {
  Outcome outcome = Outcome::kOk;   // kOk; kInvalid with errors; kDbError: nothing changed
  std::vector<BackupError> errors;
  std::string summary;              // "filerules 3, firewall 1, ..." of what is stored now
};

// Checks the whole document; only then replaces every table while the tables
// are locked, so that no reader sees half of it. A write that fails puts the
// tables back as they were. The caller refreshes the engine once.
RestoreResult RestoreBackup(const nlohmann::json& doc, const std::string& editor);

nlohmann::json BackupErrorsJson(const std::vector<BackupError>& errors);

}  // namespace web
