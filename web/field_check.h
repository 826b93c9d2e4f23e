// Checks of one field value as the engine and the daemon will read it. Each
// check runs the user build of the shared parsing code (common/, usock/db) on
// the text and refuses what that code would read differently from what the
// administrator wrote. An empty string means the value is good; otherwise the
// reason, in the console's language table (web/texts).
#pragma once

#include <string>
#include <vector>

namespace web {

// A reason: a text key of the console's language table and its one argument.
struct FieldProblem {
  std::string key;    // e.g. "bad_scope"; empty: no problem
  std::string arg;
  bool ok() const { return key.empty(); }
};

FieldProblem CheckIpScope(const std::string& text);        // "a.b.c.d" or "a.b.c.d-e"
FieldProblem CheckIpAddress(const std::string& text);      // "a.b.c.d"
FieldProblem CheckPortList(const std::string& text);       // "21;1000-2000"
FieldProblem CheckProtocol(const std::string& text);       // "TCP"
FieldProblem CheckFileTypes(const std::string& text);      // "mxf;avi"
FieldProblem CheckFtpCmds(const std::string& text);        // "STOR;DELE"
FieldProblem CheckMac(const std::string& text);            // "00-1a-2b-3c-4d-5e"
FieldProblem CheckSha256(const std::string& text);         // 64 hex digits
FieldProblem CheckClockTime(const std::string& text);      // "08:00:00"
FieldProblem CheckTimeRange(const std::string& start, const std::string& end);
FieldProblem CheckNumberList(const std::string& text, long lo, long hi, int capacity);  // "1;2;3"
// timesegs: ids separated by ';' that must all name a stored time segment
// (a missing one would silently widen the rule to always).
FieldProblem CheckTimeSegIds(const std::string& text, const std::vector<std::string>& known_ids);
// What people type, in the form the loaders keep: a MAC with ':' or '-' in
// lower case with '-'; time segments by number without the leading zeros
// ("1") or by name as their stored ids ("00000001"). Anything else is left as
// typed for the checks to refuse.
std::string NormalizeMac(const std::string& text);
// A SHA-256 in lower case, as the hash table keeps it (and compares it).
std::string NormalizeSha256(const std::string& text);
std::string NormalizeTimeSegIds(const std::string& text,
                                const std::vector<std::pair<std::string, std::string>>& id_names);
// A decimal integer in lo..hi.
FieldProblem CheckInteger(const std::string& text, long lo, long hi, long* value);

}  // namespace web
