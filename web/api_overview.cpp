// Overview: engine state, counters, the last decisions and files per hour.
#include <algorithm>
#include <ctime>
#include <functional>
#include <map>

#include "db_stmt.h"
#include "debuglog.h"
#include "engine_control.h"
#include "gbk_text.h"
#include "metrics.h"
#include "web_server.h"

namespace web {
namespace {

using nlohmann::json;

// Turns each row into an object keyed by column name, with NULL as an empty string. Values are all
// text, counts included, and are converted from GBK because JSON must be UTF-8.
json Rows(const DbRows& rows) {
  json out = json::array();
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    json row = json::object();
    for (size_t i = 0; i < rows.names.size(); ++i)
      row[rows.names[i]] = rows.rows[r][i] ? GbkToUtf8(*rows.rows[r][i]) : "";
    out.push_back(row);
  }
  return out;
}

// Adds up every series of one metric, or those whose label has the given value; an empty label
// name means no filter. Dropped packets of 5 under one code and 2 under another give 7. A metric
// that is absent gives 0, the same as one that counted nothing.
double Sum(const std::vector<MetricSample>& samples, const std::string& name,
           const std::pair<std::string, std::string>& label = {}) {
  double n = 0;
  for (const MetricSample& m : samples) {
    if (m.name != name) continue;
    if (!label.first.empty()) {
      auto it = m.labels.find(label.first);
      if (it == m.labels.end() || it->second != label.second) continue;
    }
    n += m.value;
  }
  return n;
}

// What the engine counted since it started: packets and file verdicts, the
// packet reasons that dropped most.
json EngineSummary(const std::vector<MetricSample>& samples) {
  json out = {{"packets_judged", Sum(samples, "zel_engine_packets_judged_total")},
              {"packets_dropped", Sum(samples, "zel_engine_packets_dropped_total")},
              {"files_passed", Sum(samples, "zel_engine_file_decisions_total", {"action", "passed"})},
              {"files_refused", Sum(samples, "zel_engine_file_decisions_total", {"action", "refused"})}};
  double started = Sum(samples, "zel_engine_start_time_seconds");
  // Left out when the start time sample is absent, so that no 1970 date is shown.
  if (started > 0) out["engine_started"] = LocalTimeText(static_cast<long>(started));
  // Series that share a code but differ in other labels are merged before ranking.
  std::map<std::string, double> by_reason;
  for (const MetricSample& m : samples)
    if (m.name == "zel_engine_packets_dropped_total" && m.value > 0 && m.labels.count("code"))
      by_reason[m.labels.at("code")] += m.value;
  std::vector<std::pair<double, std::string>> top;
  for (const auto& [code, n] : by_reason) top.emplace_back(n, code);
  // The count comes first in the pair, so this sorts by count, largest first, then by code as text
  // in descending order. Codes 12, 3 and 5 with counts 4, 9 and 4 come out as 3, 5, 12.
  std::sort(top.begin(), top.end(), std::greater<>());
  json reasons = json::array();
  for (size_t i = 0; i < top.size() && i < 5; ++i) reasons.push_back({{"code", top[i].second}, {"n", top[i].first}});
  out["top_packet_reasons"] = reasons;
  return out;
}

// What the logs hold since `since`: file rows passed / refused, the reasons
// and the source hosts of the refusals.
json LogSummary(const std::string& since) {
  // These zeros stand when a query fails or when the log has no row for an action, since GROUP BY
  // returns no row for an empty group.
  json out = {{"files_passed", 0}, {"files_refused", 0}, {"packets_dropped", 0}};
  DbRows rows;
  if (StmtQuery("SELECT ftp_action, COUNT(*) AS n FROM t_log_info WHERE log_type = '7' AND log_datetime >= ?"
                " GROUP BY ftp_action",
                {since}, &rows) == 0)
    for (size_t r = 0; r < rows.rows.size(); ++r)
      out[rows.Num(r, "ftp_action", 0) == 1 ? "files_refused" : "files_passed"] = rows.Num(r, "n", 0);
  if (StmtQuery("SELECT COUNT(*) AS n FROM t_datapacketlog WHERE action = 1 AND time >= ?", {since}, &rows) == 0 &&
      !rows.rows.empty())
    out["packets_dropped"] = rows.Num(0, "n", 0);
  json reasons = json::array(), hosts = json::array();
  // In type 7 rows log_content holds the reason code, so grouping by it ranks the reasons. A
  // failed query leaves an empty array.
  if (StmtQuery("SELECT log_content AS code, COUNT(*) AS n FROM t_log_info WHERE log_type = '7' AND ftp_action = 1"
                " AND log_datetime >= ? GROUP BY log_content ORDER BY n DESC LIMIT 5",
                {since}, &rows) == 0)
    reasons = Rows(rows);
  if (StmtQuery("SELECT ftp_src_ip AS ip, COUNT(*) AS n FROM t_log_info WHERE log_type = '7' AND ftp_action = 1"
                " AND log_datetime >= ? GROUP BY ftp_src_ip ORDER BY n DESC LIMIT 5",
                {since}, &rows) == 0)
    hosts = Rows(rows);
  out["top_file_reasons"] = reasons;
  out["top_hosts"] = hosts;
  return out;
}

}  // namespace

// The route answers 200 even when the daemon, the database or the metrics endpoint is down. Each
// source has its own flag, and the fields that depend on it are left out, so a reader must test
// for a field before using it. The handler keeps a reference to s, which must outlive it.
void AddOverviewRoutes(WebServer& s) {
  s.Get("/api/overview", [&s](RequestContext& c) {
    json out;
    // A real round trip to the daemon, so this flag shows that it answers commands; the engine's
    // flag below rests on its pid file instead.
    CommandReply beat = s.commands().Command(CMD_TERMINAL_CON, "");
    out["daemon"] = beat.ok();
    out["engine"] = EngineRunning(s.settings().engine_pid_file);
    DbRows rows;
    bool db = DbUsable();
    out["database"] = db;
    // Missing when the setting cannot be read, which is not the same as false.
    if (db && StmtQuery("SELECT pause_monitor FROM t_sys_param LIMIT 1", {}, &rows) == 0 && !rows.rows.empty())
      out["paused"] = rows.Num(0, "pause_monitor", 0) != 0;
    // Counters come from zel_usock's metrics endpoint when there is one.
    out["counters"] = json::array();
    out["counters_available"] = false;
    if (!s.settings().metrics_url.empty()) {
      std::vector<MetricSample> samples;
      std::string err;
      if (FetchMetrics(s.settings().metrics_url, &samples, &err)) {
        out["counters_available"] = true;
        for (const MetricSample& m : samples) {
          // Metrics of other origin are kept out of the page's list; EngineSummary still gets the
          // whole set and picks by full name.
          if (m.name.rfind("zel_", 0) != 0) continue;
          out["counters"].push_back({{"name", m.name}, {"labels", m.labels}, {"value", m.value}});
        }
        out["engine_counts"] = EngineSummary(samples);
      } else {
        out["counters_error"] = err;
      }
    }
    // The last 24 hours of the logs, and the time the page was made (with its zone).
    std::string day_ago = LocalTimeText(std::time(nullptr) - 24 * 3600);
    out["since"] = day_ago;
    char zone[16] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Numeric offset such as +0800, so that the local times on the page can be placed.
    std::strftime(zone, sizeof zone, "%z", &local);
    out["now"] = LocalTimeText();
    out["zone"] = zone;
    if (db) {
      if (StmtQuery("SELECT seq, log_datetime, ftp_src_ip, ftp_dst_ip, ftp_file_name, ftp_action, log_content,"
                    " file_protocol_type FROM t_log_info WHERE log_type = '7' ORDER BY seq DESC LIMIT 10",
                    {}, &rows) == 0)
        out["last_files"] = Rows(rows);
      if (StmtQuery("SELECT seq, time, srcip, srcport, dstip, dstport, packet_type, action, stopreason"
                    " FROM t_datapacketlog ORDER BY seq DESC LIMIT 10",
                    {}, &rows) == 0)
        out["last_packets"] = Rows(rows);
      // A day back from now and everything after it (rows of engines before
      // the host's clock ran 8 hours ahead, and stay as written).
      std::string first_hour = LocalTimeText(std::time(nullptr) - 23 * 3600).substr(0, 13);
      // Cut to 13 characters, the start keeps the date and hour. At 14:37 it is hour 15 of
      // yesterday, which with the hours up to 14 today makes 24 labels; LIMIT 48 leaves room for
      // two actions in each.
      if (StmtQuery("SELECT SUBSTR(log_datetime, 1, 13) AS hour, ftp_action, COUNT(*) AS n FROM t_log_info"
                    " WHERE log_type = '7' AND log_datetime >= ? GROUP BY hour, ftp_action ORDER BY hour DESC LIMIT 48",
                    {first_hour}, &rows) == 0)
        out["files_per_hour"] = Rows(rows);
      // Counts from exactly 24 hours ago, not from a whole hour, so its totals can differ from the
      // sum of the hourly rows. At 14:37 it starts at 14:37 yesterday, the hourly rows at 15:00.
      out["logged"] = LogSummary(day_ago);
    }
    SendJson(c.res, 200, out);
  });
}

}  // namespace web
