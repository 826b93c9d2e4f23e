// The configuration tables the console edits, described as data: one row per
// column with the check its value needs. Shared by zel_web and zelctl.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_stmt.h"

namespace web {

enum class Kind { Text, Int, Bool, IpScope, Ip, Ports, Protocol, FileTypes, FtpCmds, Mac, ClockTime, TimeSegIds, IfaceNo, IfaceList, LogTypes, Weekdays, Sha256 };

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
  // A column no two rows may share (empty: none).
  const char* unique_column = "";
  // The rows carry added_by and added_at, set when a row is added.
  bool stamped = false;
  // Listings may be searched and give at most this many rows (0: all, no search).
  long list_limit = 0;
  bool single_row() const { return key[0] == '\0'; }
};

const std::vector<TableDef>& RuleTables();
const TableDef* FindTable(std::string_view name);

// One refused field: the column and a reason key of the language table.
struct RowError {
  std::string field, key, arg;
};

enum class Outcome { kOk, kInvalid, kNotFound, kFull, kInUse, kDbError, kConflict };
const char* OutcomeName(Outcome o);

// A row as column -> UTF-8 text.
using RowTexts = std::map<std::string, std::string>;
// Time segments as (id, name) pairs.
using TimeSegList = std::vector<std::pair<std::string, std::string>>;

// Checks values (merged over *row) as a save does: unknown columns, every
// field, then the row as a whole. Segment ids are checked against segs, the
// stored segments when null. *params gets the stored values in field order.
bool PrepareRow(const TableDef& t, const nlohmann::json& values, RowTexts* row, std::vector<SqlParam>* params,
                std::vector<RowError>* errors, const TimeSegList* segs = nullptr);

// One change of a row: who makes it, the version the editor opened, and what
// it did. Every row carries row_version (one up with each change) and
// row_changed_by; a change against an older version is kConflict.
struct RowChange {
  std::string editor;               // in: written to row_changed_by (UTF-8, 30 characters)
  long long opened_version = -1;    // in: -1 takes the row as it is stored now
  RowTexts before, after;           // out: the row before and after (empty where there is none)
  std::string other_editor;         // out, kConflict: who changed the row since
  nlohmann::json current;           // out, kConflict: the row as it is now
};

// The editor's name as row_changed_by holds it (GBK, at most 30 characters).
std::string EditorGbk(const RowChange& c);

// "col: old -> new; ..." of the columns that differ (an added row lists its
// values, a removed one what it held); empty when nothing changed.
std::string DescribeChange(const TableDef& t, const RowChange& c);

// Rows as JSON objects (texts in UTF-8) with row_version and changed_by;
// one-row tables give one object. A searchable table (list_limit) gives the
// rows whose text columns hold `search`, at most `limit` (0: all) of them;
// *more (when given) says whether rows were left out.
Outcome ListRows(const TableDef& t, nlohmann::json* out, const std::string& search = {}, long limit = 0,
                 bool* more = nullptr);
// values: column -> text or number; "row_version" there is taken as
// change->opened_version. Unknown columns are refused.
Outcome AddRow(const TableDef& t, const nlohmann::json& values, std::string* key, std::vector<RowError>* errors,
               RowChange* change);
Outcome UpdateRow(const TableDef& t, const std::string& key, const nlohmann::json& values,
                  std::vector<RowError>* errors, RowChange* change);
Outcome DeleteRow(const TableDef& t, const std::string& key, std::vector<RowError>* errors, RowChange* change);
Outcome SetRowEnabled(const TableDef& t, const std::string& key, bool enabled, RowChange* change);

// What a refresh hands the engine: per table it loads, the stored rows, how
// many of them it takes (its capacity) and how many are switched on. Only
// saved rows are there, so an edit that failed to save is never counted.
Outcome StoredRuleCounts(nlohmann::json* out);

}  // namespace web
