// Overview: engine state, counters, the last decisions and files per hour.
#include "db_stmt.h"
#include "debuglog.h"
#include "engine_control.h"
#include "gbk_text.h"
#include "metrics.h"
#include "web_server.h"

namespace web {
namespace {

using nlohmann::json;

// Makes one object per row, keyed by column name. Texts become UTF-8 because JSON requires it. A
// null turns into an empty string, and numeric columns are sent as strings too.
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

}  // namespace

void AddOverviewRoutes(WebServer& s) {
  s.Get("/api/overview", [&s](RequestContext& c) {
    json out;
    // Serves as a liveness probe: "daemon" is true only when the reply is exactly "1".
    CommandReply beat = s.commands().Command(CMD_TERMINAL_CON, "");
    out["daemon"] = beat.ok();
    out["engine"] = EngineRunning(s.settings().engine_pid_file);
    DbRows rows;
    bool db = DbUsable();
    out["database"] = db;
    // The key is left out when the value cannot be read, so an unknown state differs from false.
    if (db && StmtQuery("SELECT pause_monitor FROM t_sys_param LIMIT 1", {}, &rows) == 0 && !rows.rows.empty())
      out["paused"] = rows.Num(0, "pause_monitor", 0) != 0;
    // Counters come from zel_usock's metrics endpoint when there is one.
    out["counters"] = json::array();
    // Set before the fetch, so it stays false both without a URL and after a failed fetch; only
    // the failure adds counters_error.
    out["counters_available"] = false;
    if (!s.settings().metrics_url.empty()) {
      std::vector<MetricSample> samples;
      std::string err;
      if (FetchMetrics(s.settings().metrics_url, &samples, &err)) {
        out["counters_available"] = true;
        for (const MetricSample& m : samples) {
          if (m.name.rfind("zel_", 0) != 0) continue;
          out["counters"].push_back({{"name", m.name}, {"labels", m.labels}, {"value", m.value}});
        }
      } else {
        out["counters_error"] = err;
      }
    }
    // Each query below adds its own key only on success. A failed one just leaves its list out,
    // and the page still answers 200.
    if (db) {
      if (StmtQuery("SELECT seq, log_datetime, ftp_src_ip, ftp_dst_ip, ftp_file_name, ftp_action, log_content,"
                    " file_protocol_type FROM t_log_info WHERE log_type = '7' ORDER BY seq DESC LIMIT 10",
                    {}, &rows) == 0)
        out["last_files"] = Rows(rows);
      if (StmtQuery("SELECT seq, time, srcip, srcport, dstip, dstport, packet_type, action, stopreason"
                    " FROM t_datapacketlog ORDER BY seq DESC LIMIT 10",
                    {}, &rows) == 0)
        out["last_packets"] = Rows(rows);
      // The engine's entries run on its own clock (up to a day ahead); a day
      // back from now and everything after it.
      std::string since = LocalTimeText(std::time(nullptr) - 23 * 3600).substr(0, 13);
      // The bound text is cut to its first 13 characters, the length of "YYYY-MM-DD HH", so the
      // first hour is counted whole: at 14:20 it starts with hour 15 of the day before. A row is
      // one hour and one action, so the limit of 48 counts such pairs, not hours.
      if (StmtQuery("SELECT SUBSTR(log_datetime, 1, 13) AS hour, ftp_action, COUNT(*) AS n FROM t_log_info"
                    " WHERE log_type = '7' AND log_datetime >= ? GROUP BY hour, ftp_action ORDER BY hour DESC LIMIT 48",
                    {since}, &rows) == 0)
        out["files_per_hour"] = Rows(rows);
    }
    SendJson(c.res, 200, out);
  });
}

}  // namespace web
