// Log pages: the event log and the packet log, filtered, paged, as CSV.
#include "log_query.h"
#include "web_server.h"

namespace web {
namespace {

constexpr size_t kCsvMaxRows = 200000;

// Maps the first captured path group to a log kind. On false the 404 is already in the response
// and *kind is unset, so the caller must simply return.
bool KindOf(RequestContext& c, LogKind* kind) {
  std::string k = c.req.matches[1].str();
  if (k == "event") *kind = LogKind::kEvent;
  else if (k == "packet") *kind = LogKind::kPacket;
  else {
    SendError(c.res, 404, "not_found");
    return false;
  }
  return true;
}

// A repeated query parameter keeps the last value met. On false the row errors have been sent.
bool FilterOf(RequestContext& c, LogKind kind, LogFilter* f) {
  std::map<std::string, std::string> params;
  for (const auto& [k, v] : c.req.params) params[k] = v;
  std::vector<RowError> errors;
  if (!ParseLogFilter(kind, params, f, &errors)) {
    SendRowErrors(c.res, errors);
    return false;
  }
  return true;
}

}  // namespace

void AddLogRoutes(WebServer& s) {
  s.Get(R"(/api/logs/(event|packet))", [](RequestContext& c) {
    LogKind kind;
    LogFilter f;
    // KindOf goes first because FilterOf needs its result, and the short circuit keeps a second
    // error from being written over the first.
    if (!KindOf(c, &kind) || !FilterOf(c, kind, &f)) return;
    LogPage page;
    if (!QueryLogPage(kind, f, &page)) return SendError(c.res, 503, "db_error");
    SendJson(c.res, 200, {{"rows", page.rows}, {"next_before", page.next_before}});
  });
  s.Get(R"(/api/logs/(event|packet)\.csv)", [](RequestContext& c) {
    LogKind kind;
    LogFilter f;
    if (!KindOf(c, &kind) || !FilterOf(c, kind, &f)) return;
    // Chunks are gathered in memory, so an export that fails halfway still gets a clean 503
    // instead of a cut-off file.
    std::string body;
    if (!ExportLogCsv(kind, f, kCsvMaxRows, [&](const std::string& chunk) { body += chunk; }))
      return SendError(c.res, 503, "db_error");
    c.res.set_header("Content-Disposition", std::string("attachment; filename=\"zel_") +
                                                (kind == LogKind::kEvent ? "event" : "packet") + "_log.csv\"");
    c.res.set_content(body, "text/csv; charset=utf-8");
  });
}

}  // namespace web
