/*
 * Loads the gateway's rules and parameters from the database tables and turns their text columns
 * into fixed-size records. A loader first checks the connection, copies the query result into
 * DbRows, then reads columns by name, so the order of columns in a table rarely matters. Time
 * segments, monitor and log parameters go into the shared Settings() through Change; the rest goes
 * to the caller's buffers or return value. Firewall and file rules pass through the text
 * converters at the end, which resolve time segment ids into today's time pairs and address scopes
 * into number bounds. Those pairs fit the weekday of the load, so a loaded rule does not follow a
 * change of day by itself.
 */
#include "db/db_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "db/db_access.h"
#include "system_uk.h"
#include "time_segments.h"

namespace {

// Zeroes the whole buffer first, so a NULL column gives an empty string and the copy of at most
// size - 1 bytes is terminated. size must be at least 1.
void CopyText(char* dst, size_t size, const std::string* src) {
  std::memset(dst, 0, size);
  if (src) std::strncpy(dst, src->c_str(), size - 1);
}

// The same for an array whose size is known; limit can cut the text shorter than the array, and
// the smaller of the two bounds wins.
template <size_t N>
void CopyText(char (&dst)[N], const std::string* src, size_t limit = N - 1) {
  std::memset(dst, 0, N);
  if (src) std::strncpy(dst, src->c_str(), std::min(limit, N - 1));
}

// Sets *out from a numeric column; NULL or a missing column leaves it.
template <typename T>
void ReadNum(const DbRows& rows, size_t r, const char* name, T* out) {
  // strtol stops at the first character that is not part of a number, so "12x" reads as 12 and
  // text without a leading number sets 0 rather than keeping the old value.
  if (const std::string* v = rows.Get(r, name)) *out = static_cast<T>(std::strtol(v->c_str(), nullptr, 10));
}

// Splits a port list into token slots; more than 15 tokens give several chunks.
std::vector<std::vector<std::string>> PortChunks(const std::string* text) {
  // There is one chunk even for an empty list: the caller multiplies the chunk counts, and zero
  // chunks would make a rule without ports vanish. With 15 tokens to a chunk, 32 ports give chunks
  // of 15, 15 and 2.
  std::vector<std::vector<std::string>> chunks(1);
  if (!text || text->empty()) return chunks;
  size_t pos = 0;
  // With pos equal to the size, after a trailing ';', one more empty token is read and skipped;
  // the next step moves pos past the size and ends the loop.
  while (pos <= text->size()) {
    size_t end = text->find(';', pos);
    if (end == std::string::npos) end = text->size();
    std::string tok = text->substr(pos, end - pos);
    if (!tok.empty()) {
      // A new chunk is opened only when another token needs it, so exactly 15 tokens do not leave
      // an empty second chunk.
      if (chunks.back().size() == static_cast<size_t>(kMaxPortTokens)) chunks.emplace_back();
      chunks.back().push_back(tok.substr(0, kTokenSlot - 1));
    }
    pos = end + 1;
  }
  return chunks;
}

// Needs zeroed slots: the last byte of a slot is not written here and serves as the terminator.
// The chunk must come from PortChunks, which keeps it within the number of slots.
void FillPorts(const std::vector<std::string>& chunk, char (*slots)[kTokenSlot], int32_t* cnt) {
  *cnt = static_cast<int32_t>(chunk.size());
  for (size_t i = 0; i < chunk.size(); ++i) std::strncpy(slots[i], chunk[i].c_str(), kTokenSlot - 1);
}

// Only the first 200 characters of the id list count. The converter's result is ignored because it
// clears out before its early returns, so a NULL list simply leaves no time pairs.
void ResolveTimeSegs(const std::string* ids, char* out, int size) {
  std::string text = ids ? ids->substr(0, 200) : std::string();
  ConvertTimeIDsToTimeSegs(text.c_str(), out, size);
}

// A NULL column becomes an empty text, for which the converter sets both bounds to all zeros.
// start and end each need room for four numbers.
void ScopeFrom(const std::string* text, int32_t* start, int32_t* end) {
  std::string t = text ? text->substr(0, 30) : std::string();
  ConvertIpScopeFromchartoInt(t.c_str(), start, end);
}

}  // namespace

// Replaces the whole segment list, but only after the query succeeded: on -1 the segments loaded
// earlier stay in use. Rows beyond kMaxTimeSegs are ignored.
int GetAllTimeSegmentFromDB() {
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT * FROM t_time_seg", &rows) != 0) return -1;
  Settings().Change([&](DaemonSettings::Values& v) {
    std::fill(std::begin(v.time_segments), std::end(v.time_segments), TimeSegInfo{});
    v.time_segment_count = 0;
    for (size_t r = 0; r < rows.rows.size() && v.time_segment_count < kMaxTimeSegs; ++r) {
      TimeSegInfo& t = v.time_segments[v.time_segment_count++];
      CopyText(t.seg_id, rows.Get(r, "seg_id"));
      CopyText(t.seg_name, rows.Get(r, "seg_name"));
      CopyText(t.starttime, rows.Get(r, "starttime"));
      CopyText(t.endtime, rows.Get(r, "endtime"));
      CopyText(t.remark, rows.Get(r, "remark"));
      // A row without a kind is taken as a day segment.
      t.kind = static_cast<int>(rows.Num(r, "seg_kind", kTimeSegKindDay));
      CopyText(t.weekdays, rows.Get(r, "weekdays"));
    }
  });
  return 0;
}

// Fills out, which needs room for kMaxFirewallRecords, in rulesid order and returns the number of
// records, which can exceed the number of rules. Returns -1 for a null out or a dead connection,
// and 0 when the query fails. unfit may be null; otherwise it counts the rules left out.
int GetAllFirewallRulesFromDB(FirewallRulesInfo* out, int* unfit) {
  if (unfit) *unfit = 0;
  if (!out) return -1;
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT * FROM t_firewallrules ORDER BY rulesid LIMIT " + std::to_string(kMaxFirewallRules),
              &rows) != 0)
    return 0;
  int n = 0;
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    // Everything but the ports is built once here, so all copies of a rule share the same id,
    // scopes, times and action.
    FirewallRulesInfo base{};
    CopyText(base.rulesid, rows.Get(r, "rulesid"), 8);
    ReadNum(rows, r, "control_way", &base.control_way);
    CopyText(base.protocol_type, rows.Get(r, "protocol_type"), 15);
    ScopeFrom(rows.Get(r, "srcip_scopes"), base.src_ip_start, base.src_ip_end);
    ScopeFrom(rows.Get(r, "destip_scopes"), base.dst_ip_start, base.dst_ip_end);
    ResolveTimeSegs(rows.Get(r, "timesegs"), base.timesegs, sizeof base.timesegs);
    ReadNum(rows, r, "rules_forbid", &base.rules_forbid);
    auto text100 = [&](const char* col) {
      const std::string* v = rows.Get(r, col);
      return v ? std::optional<std::string>(v->substr(0, 100)) : std::nullopt;
    };
    // The cut texts are held in locals because PortChunks takes a pointer; NULL stays distinct and
    // is passed on as nullptr.
    auto src_text = text100("srcports"), dst_text = text100("destports");
    auto src = PortChunks(src_text ? &*src_text : nullptr);
    auto dst = PortChunks(dst_text ? &*dst_text : nullptr);
    // A list longer than a record holds is sent as copies of the rule, one per
    // combination of 15-token chunks; the walk treats them as one rule.
    size_t copies = src.size() * dst.size();
    // A rule goes in with all its copies or not at all, since part of them would cover only some
    // of its ports. The loop goes on afterwards, as a later rule with fewer copies may still fit.
    if (static_cast<size_t>(n) + copies > static_cast<size_t>(kMaxFirewallRecords)) {
      WriteUserDebugLog(DebugText("firewall rule %s does not fit the engine's table: %zu records, %d free",
                                  base.rulesid, copies, kMaxFirewallRecords - n).c_str());
      if (unfit) ++*unfit;
      continue;
    }
    for (size_t c = 0; c < copies; ++c) {
      FirewallRulesInfo& rec = out[n++];
      rec = base;
      // The division picks the source chunk and the remainder the destination chunk, which visits
      // each pair once. With 20 source and 32 destination ports there are 2 * 3 = 6 copies, and c
      // = 4 takes source chunk 1 and destination chunk 1.
      FillPorts(src[c / dst.size()], rec.srcports, &rec.srcports_cnt);
      FillPorts(dst[c % dst.size()], rec.destports, &rec.destports_cnt);
    }
  }
  return n;
}

// out needs room for kMaxFileRules records. Unlike a firewall rule, a file rule always takes
// exactly one record, so the result is also the number of rules read.
int GetAllFtpRulesFromDB(FileRulesInfo* out) {
  if (!out) return -1;
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT * FROM t_ftprules ORDER BY rulesid LIMIT " + std::to_string(kMaxFileRules), &rows) != 0)
    return 0;
  int n = 0;
  for (size_t r = 0; r < rows.rows.size() && n < kMaxFileRules; ++r) {
    FileRulesInfo& rec = out[n++];
    rec = FileRulesInfo{};
    CopyText(rec.rulesid, rows.Get(r, "rulesid"), 8);
    ReadNum(rows, r, "control_dir", &rec.control_dir);
    ReadNum(rows, r, "control_way", &rec.control_way);
    ReadNum(rows, r, "rules_forbid", &rec.rules_forbid);
    ReadNum(rows, r, "rulestype", &rec.rulestype);
    ScopeFrom(rows.Get(r, "srcip_scopes"), rec.src_ip_start, rec.src_ip_end);
    ScopeFrom(rows.Get(r, "destip_scopes"), rec.dst_ip_start, rec.dst_ip_end);
    CopyText(rec.ftpcmds, rows.Get(r, "ftpcmds"), 100);
    ReadNum(rows, r, "filename_days", &rec.filename_days);
    ResolveTimeSegs(rows.Get(r, "timesegs"), rec.timesegs, sizeof rec.timesegs);
    // Both type columns are joined into one list, in the order the table has them, each closed
    // with ';' so that the last type of one does not run into the first of the other: "exe;dll"
    // and "abc" give "exe;dll;abc;".
    std::string types;
    for (size_t c = 0; c < rows.names.size(); ++c) {
      if (rows.names[c] != "filetypes" && rows.names[c] != "customfiletypes") continue;
      const auto& v = rows.rows[r][c];
      if (v && !v->empty()) types += *v + ";";
    }
    std::strncpy(rec.filetypes, types.c_str(), 500);
  }
  return n;
}

// out needs room for kMaxTerminals records; further rows are ignored. The query sets no order, so
// the database decides which rows come first.
int GetAllTerminalLstFromDB(TerminalInfo* out) {
  if (!out) return -1;
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT * FROM t_terminal_list", &rows) != 0) return -1;
  int n = 0;
  for (size_t r = 0; r < rows.rows.size() && n < kMaxTerminals; ++r) {
    TerminalInfo& t = out[n++];
    t = TerminalInfo{};
    CopyText(t.id, rows.Get(r, "id"), 8);
    CopyText(t.host_name, rows.Get(r, "host_name"), 30);
    CopyText(t.ip, rows.Get(r, "ip"), 15);
    CopyText(t.mac, rows.Get(r, "mac"), 20);
    Lowwer(t.mac);
    ReadNum(rows, r, "ifbind", &t.ifbind);
    ReadNum(rows, r, "need_client_con", &t.need_client_con);
    ReadNum(rows, r, "ftp_port", &t.ftp_port);
    ReadNum(rows, r, "sft_port", &t.sft_port);
  }
  return n;
}

// out needs room for kMaxNetSegForbid records. Each is cleared before it is filled, so a NULL
// column reads as the record's default and not as what the caller's array held before.
int GetAllNetSegForbidFromDB(NetSegForbidInfo* out) {
  if (!out) return -1;
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT * FROM t_netseg_forbid", &rows) != 0) return -1;
  int n = 0;
  for (size_t r = 0; r < rows.rows.size() && n < kMaxNetSegForbid; ++r) {
    NetSegForbidInfo& b = out[n++];
    b = NetSegForbidInfo{};
    ReadNum(rows, r, "seq", &b.seq);
    ReadNum(rows, r, "netseg1", &b.netseg1);
    ReadNum(rows, r, "netseg2", &b.netseg2);
  }
  return n;
}

int GetOtherMonitorParamFromDB() {
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT * FROM t_other_monitor_param LIMIT 1", &rows) != 0) return -1;
  Settings().Change([&](DaemonSettings::Values& v) {
    OtherMonitorParam& p = v.monitor;
    // Without a row only these three switches are turned on; the other settings keep the values
    // they had.
    if (rows.rows.empty()) {
      p.default_ftpfiletype_action = p.ftpcheckfiletype = p.ftpcheckfilehead = 1;
      return;
    }
    // Starts from defaults so that a NULL column does not keep the value of an earlier load.
    // hash_allow_overrides lies outside this struct and therefore needs its own reset below.
    p = OtherMonitorParam{};
    ReadNum(rows, 0, "default_firewallrules_action", &p.default_firewallrules_action);
    ReadNum(rows, 0, "default_ftpcmd_action", &p.default_ftpcmd_action);
    ReadNum(rows, 0, "default_ftpfiletype_action", &p.default_ftpfiletype_action);
    ReadNum(rows, 0, "ftpcheckfiletype", &p.ftpcheckfiletype);
    ReadNum(rows, 0, "ftpcheckfilehead", &p.ftpcheckfilehead);
    ReadNum(rows, 0, "ftpcheckfileillegalchar", &p.ftpcheckfileillegalchar);
    v.hash_allow_overrides = 0;
    ReadNum(rows, 0, "hash_allow_overrides", &v.hash_allow_overrides);
  });
  return 0;
}

// The action of a rule is the index of its list. The lists are cleared only after a successful
// query, so on -1 the caller still holds the earlier ones.
int GetHashRulesFromDB(std::vector<HashDigest> (&lists)[2]) {
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT sha256, hash_action FROM t_hash_rule ORDER BY id LIMIT " + std::to_string(kMaxHashRules), &rows) != 0)
    return -1;
  for (auto& l : lists) l.clear();
  for (size_t r = 0; r < rows.rows.size(); ++r) {
    const std::string* text = rows.Get(r, "sha256");
    // A NULL action counts as deny.
    int action = HASH_LIST_DENY;
    ReadNum(rows, r, "hash_action", &action);
    HashDigest d;
    // The action is checked before it is used as an index, which keeps it inside the two lists. A
    // row with an unknown action or an unreadable digest is skipped without failing the load.
    if (!text || !ParseHashHex(*text, d.b) || (action != HASH_LIST_DENY && action != HASH_LIST_ALLOW)) continue;
    lists[action].push_back(d);
  }
  return 0;
}

int GetLogParamFromDB() {
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT * FROM t_log_param LIMIT 1", &rows) != 0) return -1;
  // An empty table counts as success and leaves the current log parameters alone.
  if (rows.rows.empty()) return 0;
  char types[51];
  CopyText(types, rows.Get(0, "log_save_types"));
  Settings().Change([&](DaemonSettings::Values& v) {
    LogParam& p = v.log;
    ReadNum(rows, 0, "log_save_days", &p.log_save_days);
    ReadNum(rows, 0, "ifsave_log", &p.ifsave_log);
    // The column holds log type numbers separated by ';', so "1;7" turns on the system log and the
    // file log. Only the first n entries of list are set and may be read.
    if (types[0]) {
      int32_t list[20];
      int n = ConvertCharArraytoIntArray(types, ';', list, 20);
      for (int i = 0; i < n; ++i) {
        if (list[i] == 7) p.save_filelog = 1;
        if (list[i] == 8) p.save_packetlog = 1;
        if (list[i] == 1) p.save_syslog = 1;
      }
    }
  });
  return 0;
}

// Returns the stored value itself, 0 when the table is empty, and -1 when it could not be read, so
// a caller must test for -1 before using the result as a flag.
int GetPauseMonitorFromDB() {
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT pause_monitor FROM t_sys_param LIMIT 1", &rows) != 0) return -1;
  return rows.rows.empty() ? 0 : static_cast<int>(rows.Num(0, "pause_monitor"));
}

// The record is written only when a row was read. An empty table gets a default row and the call
// returns 0 with *record untouched, so the caller must initialise it; a later call reads the new
// row.
int GetDebugParamFromDB(SystemDebugParam* record) {
  if (!record) return -1;
  if (CheckMysqlConnect() != 0) return -1;
  DbRows rows;
  if (DbQuery("SELECT * FROM t_systemdebug LIMIT 1", &rows) != 0) return -1;
  if (rows.rows.empty()) {
    DbExec("INSERT INTO t_systemdebug (seq, if_debug, if_saveuserspace, if_savekernelspace, if_savelocal,"
           " if_sendnetwork, network_ip, network_port, ifsetup_watchdog, watchdog_back, upgrade_flag)"
           " VALUES (1, 1, 1, 0, 1, 0, '', 0, 1, 1, 0)");
    return 0;
  }
  SystemDebugParam p{};
  ReadNum(rows, 0, "if_debug", &p.if_debug);
  ReadNum(rows, 0, "if_saveuserspace", &p.if_saveuserspace);
  ReadNum(rows, 0, "if_savekernelspace", &p.if_savekernelspace);
  ReadNum(rows, 0, "if_savelocal", &p.if_savelocal);
  ReadNum(rows, 0, "if_sendnetwork", &p.if_sendnetwork);
  CopyText(p.network_ip, sizeof p.network_ip, rows.Get(0, "network_ip"));
  p.network_ip[20] = '\0';
  ReadNum(rows, 0, "network_port", &p.network_port);
  ReadNum(rows, 0, "ifsetup_watchdog", &p.ifsetup_watchdog);
  ReadNum(rows, 0, "watchdog_back", &p.watchdog_back);
  ReadNum(rows, 0, "upgrade_flag", &p.upgrade_flag);
  // Runs after all columns are read, so it sees the complete set of switches, and before the
  // caller gets the record.
  ApplyDebugParamRule(&p);
  *record = p;
  return 0;
}

// Reconnects when the connection is dead instead of giving up at once. server must hold 21 bytes,
// all of which are written when an address is present; a NULL column leaves the caller's value. An
// empty table is a failure here.
int GetNTPDateFromDB(int* enabled, char* server, int* interval) {
  if (!enabled || !server || !interval) return -1;
  if (CheckAndReconnectDb("getntppara", DB_WHO_SERVER) != 1) return -1;
  DbRows rows;
  if (DbQuery("SELECT ntpdate, ntpdateip, intervaltime FROM t_sys_param LIMIT 1", &rows) != 0 ||
      rows.rows.empty())
    return -1;
  ReadNum(rows, 0, "ntpdate", enabled);
  if (const std::string* v = rows.Get(0, "ntpdateip")) CopyText(server, 21, v);
  ReadNum(rows, 0, "intervaltime", interval);
  return 0;
}

// Returns the number of addresses, with NULL ones left out; on -1 the caller's list is unchanged.
int GetManTerminalFromDB(std::vector<std::string>* out) {
  if (!out) return -1;
  if (CheckAndReconnectDb("getterminal", DB_WHO_SERVER) != 1) return -1;
  DbRows rows;
  if (DbQuery("SELECT terminal_ip FROM t_terminal_man_list", &rows) != 0) return -1;
  out->clear();
  for (size_t r = 0; r < rows.rows.size(); ++r)
    if (const std::string* v = rows.Get(r, "terminal_ip")) out->push_back(*v);
  return static_cast<int>(out->size());
}

// 1 means a row was read, and a NULL column then gives an empty string; 0 means the table is empty
// and out was not touched.
int GetManLansFromDB(char* out, int out_size) {
  if (!out || out_size <= 0) return -1;
  if (CheckAndReconnectDb("getmanlans", DB_WHO_SERVER) != 1) return -1;
  DbRows rows;
  if (DbQuery("SELECT enable_man_lans FROM t_sys_param LIMIT 1", &rows) != 0) return -1;
  if (rows.rows.empty()) return 0;
  CopyText(out, static_cast<size_t>(out_size), rows.Get(0, "enable_man_lans"));
  return 1;
}

// Writes the time pairs that the listed segments have today, in the order of the ids. out is
// cleared before the other checks, so it is an empty string on -1 too. No ids, or the id "0",
// gives -1; ids that match no segment give 0 and an empty out.
int ConvertTimeIDsToTimeSegs(const char* ids, char* out, int out_size) {
  if (out && out_size > 0) std::memset(out, 0, static_cast<size_t>(out_size));
  if (!ids || !*ids || std::strcmp(ids, "0") == 0) return -1;
  if (!out || out_size <= 0) return -1;
  std::vector<TimeSegInfo> segs = GetAllTimeSegment();
  if (segs.empty()) return 0;
  TokenSlot tokens[15] = {};
  int n = ConvertCharArraytoCharArray(ids, ';', tokens, 15, 0);
  // One byte of out stays free for the terminator, which the clearing at the start has already put
  // there.
  size_t limit = std::min<size_t>(200, static_cast<size_t>(out_size) - 1);
  std::string text;
  // Tells ids that matched a segment resting today from ids that matched nothing; the pair text is
  // empty in both cases.
  bool named = false;
  // Read once, so that all segments are judged by the same day even if midnight passes during the
  // loop.
  const int weekday = TodayWeekday();
  for (int i = 0; i < n; ++i)
    for (const TimeSegInfo& seg : segs)
      if (std::strncmp(seg.seg_id, tokens[i], 8) == 0) {
        named = true;
        // Whole pairs only: a cut pair would read as a different time.
        std::string pairs = SegmentPairsForDay(seg, weekday);
        if (text.size() + pairs.size() <= limit) text += pairs;
        break;
      }
  // Segments that all rest today: the rule rests too, it does not hold always.
  if (named && text.empty()) text = kNeverPair;
  std::memcpy(out, text.data(), text.size());
  return 0;
}

// Splits a scope into four numbers per bound. A last part of 10-50 gives start[3] = 10 and end[3]
// = 50, with the first three numbers equal in both. Without '-' only start is filled and end stays
// all zero, which is how a single address looks to the reader of the record. Returns 0 for empty
// text, otherwise 1.
int ConvertIpScopeFromchartoInt(const char* text, int32_t* start, int32_t* end) {
  if (!start || !end) return 0;
  std::memset(start, 0, 4 * sizeof(int32_t));
  std::memset(end, 0, 4 * sizeof(int32_t));
  if (!text || !*text) return 0;
  const char* dash = std::strchr(text, '-');
  if (!dash) {
    ConvertCharArraytoIntArray(text, '.', start, 4);
    return 1;
  }
  if (dash[1] == '\0') return 1;
  std::string head(text, dash);
  ConvertCharArraytoIntArray(head.c_str(), '.', start, 4);
  // Fewer than four numbers before '-': the missing ones count as 0 in both bounds.
  for (int i = 0; i < 3; ++i) end[i] = start[i];
  int32_t last[1] = {0};
  std::string tail = std::string(dash + 1).substr(0, 10);
  // With '\0' as separator the whole tail is one token, read up to its first non-digit.
  ConvertCharArraytoIntArray(tail.c_str(), '\0', last, 1);
  end[3] = last[0];
  return 1;
}

// Returns how many numbers were stored, at most cap; entries beyond that are not written, so
// callers clear the array or read only that many. Empty tokens take no place, while a token that
// does not start with a digit counts as 0: "1;;x;7" gives 1, 0, 7.
int ConvertCharArraytoIntArray(const char* text, char sep, int32_t* out, int cap) {
  if (!text || !out || cap <= 0) return 0;
  int n = 0;
  const char* p = text;
  while (*p && n < cap) {
    const char* q = p;
    while (*q && *q != sep) ++q;
    if (q > p) {
      long v = 0;
      // The bound on v stops a long run of digits before it could overflow a 64-bit long.
      for (const char* d = p; d < q && std::isdigit(static_cast<unsigned char>(*d)) && v < 100000000000L; ++d)
        v = v * 10 + (*d - '0');
      out[n++] = static_cast<int32_t>(v);
    }
    // At the terminator the loop must end here, since stepping over it would read past the text.
    if (!*q) break;
    p = q + 1;
    // Treats "\r\n" as one separator; otherwise the '\n' would begin the next token and turn its
    // number into 0.
    if (sep == '\r' && *p == '\n') ++p;
  }
  return n;
}

