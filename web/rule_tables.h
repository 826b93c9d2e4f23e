// The configuration tables the console edits, described as data: one row per
// column with the check its value needs. Shared by zel_web and zelctl.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace web {

enum class Kind { Text, Int, Bool, IpScope, Ip, Ports, Protocol, FileTypes, FtpCmds, Mac, ClockTime, TimeSegIds, IfaceNo, IfaceList, LogTypes };

struct FieldDef {
  const char* column;
  Kind kind;
  int max_chars;      // texts: the column's width in characters
  long lo, hi;        // numbers
  bool required;
};

struct TableDef {
  const char* name;           // in URLs and on the command line
  const char* table;
  const char* key;            // key column; empty for one-row tables
  bool key_is_auto;           // auto-increment integer, else an 8-digit text made here
  int capacity;               // rows the engine loads (0: no limit)
  const char* enable_column;  // rules_forbid (0 on, 1 off); empty: none
  std::vector<FieldDef> fields;
  bool single_row() const { return key[0] == '\0'; }
};

const std::vector<TableDef>& RuleTables();
const TableDef* FindTable(std::string_view name);

// One refused field: the column and a reason key of the language table.
struct RowError {
  std::string field, key, arg;
};

enum class Outcome { kOk, kInvalid, kNotFound, kFull, kInUse, kDbError };
const char* OutcomeName(Outcome o);

// Rows as JSON objects (texts in UTF-8); one-row tables give one object.
Outcome ListRows(const TableDef& t, nlohmann::json* out);
// values: column -> text or number. Unknown columns are refused.
Outcome AddRow(const TableDef& t, const nlohmann::json& values, std::string* key, std::vector<RowError>* errors);
Outcome UpdateRow(const TableDef& t, const std::string& key, const nlohmann::json& values,
                  std::vector<RowError>* errors);
Outcome DeleteRow(const TableDef& t, const std::string& key, std::vector<RowError>* errors);
Outcome SetRowEnabled(const TableDef& t, const std::string& key, bool enabled);

}  // namespace web
