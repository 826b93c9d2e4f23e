// The console's pages: one document, pages chosen by the location hash.
"use strict";
(function () {
  let lang = localStorage.getItem("zel_lang") || "zh";
  let session = null;
  let tables = null;
  let chart = null;
  let expired = null;  // the session that ran out: its user, and whether a change was refused
  const main = () => document.getElementById("main");

  function t(key, arg) {
    const d = window.ZEL_TEXTS[lang] || window.ZEL_TEXTS.zh;
    let s = d[key] !== undefined ? d[key] : (window.ZEL_TEXTS.zh[key] !== undefined ? window.ZEL_TEXTS.zh[key] : key);
    return s.replace("{arg}", arg === undefined ? "" : arg);
  }
  function el(tag, attrs, ...kids) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "text") e.textContent = v;
      else if (k === "on") for (const [ev, f] of Object.entries(v)) e.addEventListener(ev, f);
      else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? "" : v);
    }
    for (const k of kids) if (k !== null && k !== undefined) e.append(k);
    return e;
  }
  function message(text, ok) {
    const m = document.getElementById("msg");
    m.textContent = text || "";
    m.className = ok ? "ok" : "error";
  }
  function errorText(body) {
    if (!body) return t("e_network");
    let s = t("e_" + body.error, body.arg);
    if (body.error === "invalid" && body.field) s = t(body.field) + ": " + t("e_" + body.detail, body.arg);
    else if (body.field) s = t(body.field) + ": " + s;
    return s;
  }
  async function api(method, path, body, headers) {
    const opts = { method, headers: { ...(headers || {}) }, credentials: "same-origin" };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    if (method !== "GET" && session) opts.headers["X-CSRF-Token"] = session.csrf;
    let res, data = null;
    try {
      res = await fetch(path, opts);
      data = await res.json();
    } catch (e) {
      return { ok: false, status: 0, body: null };
    }
    if (res.status === 401 && path !== "/api/login") {
      // The page stays under the login form; a change that was refused can be sent again after it.
      if (session) expired = { user: session.user, change: method !== "GET" };
      session = null;
      showLogin();
    }
    return { ok: res.ok, status: res.status, body: data };
  }

  function translateStatic() {
    document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";
    document.querySelectorAll("[data-t]").forEach(e => { e.textContent = t(e.dataset.t); });
  }
  function setChrome() {
    const logged = session && !session.must_change;
    document.getElementById("nav").hidden = !logged;
    document.getElementById("logout").hidden = !session;
    document.getElementById("who").textContent = session ? session.user + (session.role === "auditor" ? " (" + t("auditor") + ")" : "") : "";
    // An auditor is shown no control that changes something (the server refuses them anyway).
    document.body.classList.toggle("read-only", !!session && session.role === "auditor");
    const page = location.hash.split("/")[0] || "#overview";
    document.querySelectorAll("#nav a").forEach(a => a.classList.toggle("active", a.getAttribute("href").split("/")[0] === page));
  }

  // ---- Login and the factory password ---------------------------------------------------
  // The login form lies over the page, so that whatever the page draws meanwhile
  // stays hidden and the administrator returns to it.
  function showLogin() {
    setChrome();
    const layer = document.getElementById("login-layer");
    main().hidden = true;
    layer.hidden = false;
    const user = el("input", { id: "login-user", autocomplete: "username" });
    const pw = el("input", { id: "login-password", type: "password", autocomplete: "current-password" });
    const form = el("form", { class: "card login", id: "login-form" },
      el("h2", { text: t("login_title") }), el("label", { text: t("user") }), user,
      el("label", { text: t("password") }), pw, el("button", { id: "login-submit", type: "submit", text: t("login") }));
    form.addEventListener("submit", async ev => {
      ev.preventDefault();
      const r = await api("POST", "/api/login", { user: user.value, password: pw.value });
      if (!r.ok) { message(errorText(r.body)); return; }
      session = r.body;
      const back = expired;
      expired = null;
      layer.hidden = true;
      layer.replaceChildren();
      main().hidden = false;
      // Back to the unsaved form as it was; a page that was loading is drawn again.
      if (back && back.change && back.user === session.user && !session.must_change) {
        setChrome();
        message(t("logged_in_again"), true);
        return;
      }
      message("");
      route();
    });
    layer.replaceChildren(form);
    user.focus();
  }
  function passwordForm(title, after) {
    const old = el("input", { id: "pw-old", type: "password", autocomplete: "current-password" });
    const n1 = el("input", { id: "pw-new", type: "password", autocomplete: "new-password" });
    const n2 = el("input", { id: "pw-new2", type: "password", autocomplete: "new-password" });
    const form = el("form", { class: "card login", id: "pw-form" }, el("h2", { text: title }),
      el("label", { text: t("old_password") }), old, el("label", { text: t("new_password") }), n1,
      el("label", { text: t("new_password2") }), n2, el("button", { id: "pw-submit", type: "submit", text: t("save") }));
    form.addEventListener("submit", async ev => {
      ev.preventDefault();
      markFields({ old, new: n1, new2: n2 }, null);
      if (n1.value !== n2.value) { markFields({ new2: n2 }, "new2"); message(t("new2") + ": " + t("e_password_mismatch")); return; }
      const r = await api("POST", "/api/password", { old: old.value, new: n1.value });
      if (!r.ok) { markFields({ old, new: n1 }, r.body && r.body.field); message(errorText(r.body)); return; }
      message(t("saved"), true);
      after();
    });
    return form;
  }
  // The input a refusal names is marked; the others are cleared.
  function markFields(inputs, field) {
    for (const [name, input] of Object.entries(inputs)) input.classList.toggle("bad-field", name === field);
  }
  function showMustChange() {
    setChrome();
    main().replaceChildren(passwordForm(t("change_title"), () => { session.must_change = false; location.hash = "#overview"; route(); }));
  }

  // ---- Codes in words ---------------------------------------------------------------------
  // The stored codes of each coded column and the text key of each; a code
  // without a word shows as it is.
  const PACKET_REASONS = { 0: "r_passed", 1: "r_segment_ban", 2: "r_ipmac", 5: "r_firewall", 6: "r_ftp_cmd", 7: "r_file_type",
    8: "r_file_head", 10: "r_illegal_text", 11: "r_filename_date", 12: "r_table_full", 13: "r_already_refused",
    14: "r_not_configured", 20: "r_sealed_smb", 21: "r_ftp_tls", 22: "r_resumed", 23: "r_ipv6", 24: "r_content_named",
    25: "r_stream_gap", 26: "r_stream_changed", 27: "r_fragment", 28: "r_stream_limit", 29: "r_head_unseen", 30: "r_hash_denied",
    31: "r_virus_found", 32: "r_scanner_unavailable", 33: "r_scan_too_large" };
  const FILE_REASONS = { 0: "f_passed", 1: "f_type", 2: "f_head", 3: "f_illegal_text", 4: "f_cmd", 5: "f_size", 6: "f_keyword",
    7: "f_naming", 8: "f_concurrency", 9: "f_hash_denied", 10: "f_virus_found", 11: "f_scanner_unavailable", 12: "f_scan_too_large" };
  const LOG_TYPES = { 0: "lt_0", 1: "lt_system", 2: "lt_oper", 3: "lt_3", 4: "lt_4", 5: "lt_autodelete", 6: "lt_6", 7: "lt_file", 8: "lt_packet" };
  const WEEKDAYS = { 1: "wd_1", 2: "wd_2", 3: "wd_3", 4: "wd_4", 5: "wd_5", 6: "wd_6", 7: "wd_7" };
  const OPER_TYPES = { 1: "op_login", 2: "op_logout", 3: "op_autodelete", 4: "op_rule", 5: "op_apply", 6: "op_system", 7: "op_password", 8: "op_user" };
  const CHOICES = {
    control_dir: { 0: "dir_up", 1: "dir_down", 2: "dir_both" },
    control_way: { 0: "pass", 1: "stop" },
    rulestype: { 0: "rt_ftp_file", 1: "rt_ftp_cmd", 2: "rt_smb_file", 3: "rt_sft_file" },
    rules_forbid: { 0: "on", 1: "off" },
    seg_kind: { 0: "seg_kind_day", 1: "seg_kind_spanning" },
    hash_action: { 0: "hl_deny", 1: "hl_allow" },
    default_firewallrules_action: { 0: "pass", 1: "stop" },
    default_ftpcmd_action: { 0: "pass", 1: "stop" },
    default_ftpfiletype_action: { 0: "pass", 1: "stop" },
  };
  // The protocol names the engine gives packets (upper case, as compared).
  const PROTOCOLS = ["", "TCP", "UDP", "ICMP", "FTP/TCP", "NETBIOS_SMB/TCP", "SFT/TCP", "HTTP/TCP", "HTTPS/TCP", "TELNET/TCP",
    "SMTP/TCP", "POP3/TCP", "IGMP", "GRE", "ESP", "AH", "SCTP"];
  function word(map, v) { const k = map[v]; return k === undefined ? String(v ?? "") : t(k); }
  // Operation texts of the console in the page's language (the stored text stays as written).
  const OPER_TEXTS = [[/^login failed$/, "ot_login_failed"], [/^login \(factory password\)$/, "ot_login_factory"],
    [/^login refused: address locked$/, "ot_login_locked"], [/^login refused: user name locked$/, "ot_login_name_locked"],
    [/^login refused: too many failed logins in all$/, "ot_login_busy"], [/^login$/, "ot_login"], [/^logout$/, "ot_logout"],
    [/^apply rules$/, "ot_apply"], [/^apply rules failed$/, "ot_apply_failed"], [/^password changed$/, "ot_password"],
    [/^(pause|resume) inspection( failed)?$/, "ot_$1$2"], [/^restart gateway( failed)?$/, "ot_restart$1"],
    [/^refused for a read-only user: (.*)$/, "ot_read_only"], [/^password change refused: (.*)$/, "ot_password_refused"],
    [/^first login: management terminals are now (.*) alone$/, "ot_first_login"], [/^(add|edit|delete|enable|disable) ([a-z]+)(.*)$/, "ot_change"]];
  function operText(v) {
    for (const [re, key] of OPER_TEXTS) {
      const m = v.match(re);
      if (!m) continue;
      if (key === "ot_change") return t("v_" + m[1]) + " " + t("t_" + m[2]) + m[3];
      if (key === "ot_read_only") return t(key) + ": " + m[1];
      if (key === "ot_password_refused") return t(key) + ": " + t("e_" + m[1]);
      if (key === "ot_first_login") return t(key, m[1]);
      const k = key.replace("$1", m[1] || "").replace("$2", m[2] ? "_failed" : "").replace(" failed", "_failed");
      return t(k);
    }
    return v;
  }
  // One cell of a table in words: rows of rules by their columns, log rows by their log type.
  function cellText(column, value, row) {
    const v = String(value ?? "");
    if (CHOICES[column]) return word(CHOICES[column], v);
    const lt = row ? String(row.log_type ?? "") : "";
    switch (column) {
      case "action": return word({ 0: "passed", 1: "dropped" }, v);
      case "stopreason": return word(PACKET_REASONS, v);
      case "file_reason": return word(FILE_REASONS, v === "" ? "0" : v);
      // A drop the engine counted without a named reason is not a pass.
      case "drop_reason": return word({ ...PACKET_REASONS, 0: "r_unnamed", malformed: "r_malformed" }, v);
      case "log_type": return word(LOG_TYPES, v);
      // An operation row's outcome stands where a transfer's decision does (a failed login: refused).
      case "ftp_action": return lt === "2" ? word({ 0: "refused", 1: "done" }, row.oper_result) : lt === "7" ? word({ 0: "passed", 1: "refused" }, v) : "";
      case "ftp_up_or_down": return lt === "7" ? word({ 0: "dir_up", 1: "dir_down" }, v) : "";
      case "whole": return v === "0" || v === "1" ? t(v === "1" ? "hash_whole" : "hash_partial") : "";
      case "file_protocol_type": return lt === "7" ? word({ 0: "FTP", 1: "SMB", 2: "SFT" }, v) : "";
      case "oper_type": return lt === "2" || lt === "5" ? word(OPER_TYPES, v) : "";
      case "oper_result": return lt === "2" ? word({ 0: "refused", 1: "done" }, v) : "";
      case "log_content": return lt === "7" ? word(FILE_REASONS, v === "" ? "0" : v) : lt === "2" && lang !== "en" ? operText(v) : v;
      case "ifbind": case "need_client_con": case "ifsave_log": case "ntpdate": case "ftpcheckfiletype": case "ftpcheckfilehead":
      case "ftpcheckfileillegalchar": case "hash_allow_overrides": return word({ 0: "no", 1: "yes" }, v);
      case "netseg1": case "netseg2": return ifaceText(v);
      case "enable_man_lans": return v.split(";").filter(x => x).map(ifaceText).join(", ");
      case "log_save_types": return v.split(";").filter(x => x).map(x => word(LOG_TYPES, x)).join(", ");
      case "weekdays": return v ? v.split(";").filter(x => x).map(x => word(WEEKDAYS, x)).join(", ") : (row && String(row.seg_kind) === "1" ? t("every_day") : "");
      case "timesegs": return v.split(";").filter(x => x && x !== "0").map(x => (segNames[x] || x)).join(", ");
    }
    return v;
  }
  let interfaces = [];   // of the gateway, by number (for the interface pickers)
  let segNames = {};     // time segment id -> name
  function ifaceText(n) {
    const i = interfaces.find(x => String(x.number) === String(n));
    return i ? i.number + " " + i.name + (i.ip ? " (" + i.ip + ")" : "") : String(n);
  }
  async function loadPickers() {
    const [sys, segs] = await Promise.all([api("GET", "/api/system"), api("GET", "/api/rules/timesegs")]);
    if (sys.ok) interfaces = sys.body.interfaces || [];
    if (segs.ok) segNames = Object.fromEntries(segs.body.rows.map(r => [r.seg_id, r.seg_name]));
  }

  // The gateway's own zone ("+0800" from the server), named wherever the page
  // shows or takes a time of the host's clock; the browser's may differ.
  const HOST_TIME_COLUMNS = new Set(["log_datetime", "time", "starttime", "endtime", "from", "to"]);
  function zoneText() {
    const z = (session && session.zone) || "";
    return /^[+-]\d{4}$/.test(z) ? "UTC" + z.slice(0, 3) + ":" + z.slice(3) : "";
  }
  function zoned(label) { return zoneText() ? label + " (" + zoneText() + ")" : label; }

  // ---- Overview -------------------------------------------------------------------------
  function table(columns, rows, extra) {
    const head = el("tr", {}, extra ? el("th", { text: t("actions") }) : null,
      ...columns.map(c => el("th", { text: HOST_TIME_COLUMNS.has(c) ? zoned(t(c)) : t(c) })));
    const body = rows.map(r => el("tr", {}, extra ? el("td", {}, ...extra(r)) : null,
      ...columns.map((c, i) => {
        const shown = cellText(c, r[c], r), raw = String(r[c] ?? "");
        return el("td", { class: WRAPPED.has(c) ? "wrap" : null, title: shown !== raw ? raw : null, text: shown });
      })));
    if (!rows.length) body.push(el("tr", {}, el("td", { colspan: columns.length + 1, text: t("no_rows") })));
    return el("table", {}, el("thead", {}, head), el("tbody", {}, ...body));
  }
  // Long texts wrap; times, addresses and codes stay on one line.
  const WRAPPED = new Set(["log_content", "ftp_file_name", "filetypes", "customfiletypes", "ftpcmds", "rulesname", "remark",
    "labels", "name", "timesegs", "destports", "srcports", "host_name", "seg_name", "cert_names", "cert_subject"]);
  let overviewTimer = null;
  const OVERVIEW_REFRESH_MS = 10000;
  function tile(id, label, value, note) {
    return el("div", { class: "tile", id }, el("b", { text: value === undefined || value === null ? "–" : String(Math.round(value)) }),
      el("span", { text: label }), note ? el("small", { text: note }) : null);
  }
  // A counter of the raw list with its unit: times as local times, seconds and counts as such.
  function counterText(c) {
    if (/_start_time_seconds$/.test(c.name) && c.value > 0) {
      const d = new Date(c.value * 1000), p = n => String(n).padStart(2, "0");
      return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " + p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
    }
    if (/_seconds(_sum)?$/.test(c.name)) return c.value.toFixed(3) + " s";
    return String(c.value);
  }
  async function showOverview(again) {
    if (overviewTimer) { clearTimeout(overviewTimer); overviewTimer = null; }
    const r = await api("GET", "/api/overview");
    if (again && (location.hash.split("/")[0] || "#overview") !== "#overview") return;
    if (!r.ok) { message(errorText(r.body)); return; }
    const o = r.body;
    const e = o.engine_counts || {}, l = o.logged || {};
    if (session && o.zone) session.zone = o.zone;
    const zone = zoneText() ? " (" + zoneText() + ")" : "";
    const state = el("div", { class: "card", id: "engine-state" }, el("h3", { text: t("engine") }),
      el("div", { class: o.engine ? "good" : "bad", text: o.engine ? t("engine_up") : t("engine_down") }),
      el("div", { class: o.daemon ? "good" : "bad", text: o.daemon ? t("daemon_up") : t("daemon_down") }),
      el("div", { class: o.paused ? "bad" : "good", text: o.paused ? t("paused") : t("running") }),
      e.engine_started ? el("div", { text: t("engine_started") + ": " + e.engine_started + zone }) : null,
      el("div", { class: "muted", id: "overview-time", text: t("as_of") + " " + (o.now || "") + zone + " · " + t("auto_refresh") }));
    const counted = o.counters_available;
    const tiles = el("div", { class: "card", id: "overview-tiles" }, el("h3", { text: t("summary") }), el("div", { class: "tiles" },
      tile("tile-files-passed", t("files_passed"), l.files_passed, counted ? t("engine_counted") + " " + Math.round(e.files_passed) : null),
      tile("tile-files-refused", t("files_refused"), l.files_refused, counted ? t("engine_counted") + " " + Math.round(e.files_refused) : null),
      tile("tile-packets-judged", t("packets_judged"), counted ? e.packets_judged : null, counted ? t("since_engine_start") : t("counters_unavailable")),
      tile("tile-packets-dropped", t("packets_dropped"), counted ? e.packets_dropped : null, counted ? t("since_engine_start") : t("counters_unavailable"))),
      el("p", { class: "muted", id: "overview-why", text: t("counts_explained", o.since || "") }));
    const canvas = el("canvas", { id: "files-chart" });
    const chartCard = el("div", { class: "card", id: "chart-card" }, el("h3", { text: t("files_per_hour") + zone }), el("div", { class: "chart-box" }, canvas));
    const reasons = el("div", { class: "card", id: "top-reasons" }, el("h3", { text: t("top_reasons") }),
      el("div", { class: "two" },
        table(["drop_reason", "n"], (e.top_packet_reasons || []).map(x => ({ drop_reason: x.code, n: Math.round(x.n) }))),
        table(["file_reason", "n"], (l.top_file_reasons || []).map(x => ({ file_reason: x.code, n: x.n }))),
        table(["ftp_src_ip", "n"], (l.top_hosts || []).map(x => ({ ftp_src_ip: x.ip, n: x.n })))));
    const files = el("div", { class: "card" }, el("h3", { text: t("last_files") }),
      table(["log_datetime", "ftp_src_ip", "ftp_dst_ip", "ftp_file_name", "ftp_action", "log_content"], (o.last_files || []).map(r => ({ ...r, log_type: "7" }))));
    const packets = el("div", { class: "card" }, el("h3", { text: t("last_packets") }),
      table(["time", "srcip", "srcport", "dstip", "dstport", "packet_type", "action", "stopreason"], o.last_packets || []));
    // The raw counters stay behind a fold, open if it was open.
    const wasOpen = !!(document.getElementById("counters") || {}).open;
    const counters = el("details", { class: "card", id: "counters", open: wasOpen }, el("summary", { text: t("counters") }));
    if (counted && o.counters.length) {
      const rows = o.counters.filter(c => !/_bucket$/.test(c.name)).map(c => ({
        name: c.name, labels: Object.entries(c.labels || {}).map(([k, v]) => k + "=" + v).join(", "), value: counterText(c) }));
      counters.append(table(["name", "labels", "value"], rows));
    } else {
      counters.append(el("div", { id: "counters-unavailable", text: t("counters_unavailable") }));
    }
    main().replaceChildren(state, tiles, chartCard, reasons, files, packets, counters);
    const hours = [], passed = {}, refused = {};
    const p = n => String(n).padStart(2, "0");
    const hourText = d => d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " + p(d.getHours());
    // The chart's hours are the gateway's (the entries' clock), ending at its
    // present hour, whatever the browser's zone.
    let end = new Date((o.now || "").replace(" ", "T"));
    if (isNaN(end)) end = new Date();
    for (let i = 23; i >= 0; i--) hours.push(hourText(new Date(end.getTime() - i * 3600e3)));
    for (const row of o.files_per_hour || []) (row.ftp_action === "1" ? refused : passed)[row.hour] = Number(row.n);
    if (window.Chart) {
      if (chart) chart.destroy();
      chart = new window.Chart(canvas, {
        type: "bar",
        data: { labels: hours.map(h => h.slice(11) + ":00"), datasets: [
          { label: t("passed"), data: hours.map(h => passed[h] || 0), backgroundColor: "#4c9f70" },
          { label: t("refused"), data: hours.map(h => refused[h] || 0), backgroundColor: "#d1495b" }] },
        options: { animation: false, maintainAspectRatio: false, scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true } } },
      });
    }
    overviewTimer = setTimeout(() => { if (session && (location.hash.split("/")[0] || "#overview") === "#overview") showOverview(true); }, OVERVIEW_REFRESH_MS);
  }

  // ---- Rules ----------------------------------------------------------------------------
  async function loadTables() {
    if (tables) return tables;
    const r = await api("GET", "/api/tables");
    if (r.ok) tables = r.body;
    return tables;
  }
  function select(id, options, value) {
    const v = String(value ?? "");
    if (!options.some(([o]) => String(o) === v)) options = [...options, [v, v]];
    return el("select", { id }, ...options.map(([o, text]) => el("option", { value: String(o), text, selected: String(o) === v })));
  }
  // Boxes to tick, kept in a hidden list field ("1;2;3") that the form sends.
  function checkList(id, options, value) {
    const chosen = new Set(String(value ?? "").split(";").filter(x => x));
    const hidden = el("input", { id, type: "hidden", value: [...chosen].join(";") });
    const boxes = options.map(([o, text]) => {
      const box = el("input", { type: "checkbox", id: id + "-" + o, value: String(o), checked: chosen.has(String(o)) });
      box.addEventListener("change", () => { hidden.value = boxes.filter(b => b.checked).map(b => b.value).join(";"); });
      return box;
    });
    const wrap = el("span", { class: "checks" }, hidden, ...boxes.map((b, i) => el("label", { class: "check" }, b, options[i][1])));
    Object.defineProperty(wrap, "value", { get: () => hidden.value });
    return wrap;
  }
  function fieldInput(f, value) {
    const id = "f-" + f.column;
    if (CHOICES[f.column]) return select(id, Object.entries(CHOICES[f.column]).map(([v, k]) => [v, t(k)]), value);
    if (f.kind === "bool") return select(id, [["0", t("no")], ["1", t("yes")]], String(value) === "1" ? "1" : "0");
    if (f.kind === "protocol") return select(id, PROTOCOLS.map(p => [p, p || t("any")]), value);
    if (f.kind === "iface") return select(id, interfaces.map(i => [i.number, ifaceText(i.number)]), value);
    if (f.kind === "ifaces") return checkList(id, interfaces.map(i => [i.number, ifaceText(i.number)]), value);
    if (f.kind === "logtypes") return checkList(id, Object.entries(LOG_TYPES).map(([v, k]) => [v, t(k)]), value);
    if (f.kind === "weekdays") return checkList(id, Object.entries(WEEKDAYS).map(([v, k]) => [v, t(k)]), value);
    const input = el("input", { id, value: value === undefined ? "" : String(value), maxlength: f.max > 0 ? f.max : undefined,
      placeholder: f.kind === "mac" ? "00-1a-2b-3c-4d-5e / 00:1a:2b:3c:4d:5e" : f.kind === "time" ? "HH:MM:SS" : null });
    if (f.kind !== "timesegs") return input;
    // Segments by name; the box takes typed ids ("1" as well as "00000001") too.
    const picks = Object.entries(segNames).map(([sid, name]) => {
      const box = el("input", { type: "checkbox", id: id + "-" + sid, checked: input.value.split(";").includes(sid) });
      box.addEventListener("change", () => {
        const ids = input.value.split(";").filter(x => x && x !== sid && x !== "0");
        if (box.checked) ids.push(sid);
        input.value = ids.join(";");
      });
      return el("label", { class: "check" }, box, name);
    });
    const wrap = el("span", { class: "checks" }, input, ...picks);
    Object.defineProperty(wrap, "value", { get: () => input.value });
    return wrap;
  }
  function rowForm(def, row, onDone) {
    const inputs = {};
    const grid = el("div", { class: "form" });
    for (const f of def.fields) {
      // A new time segment is of the kind that may span midnight.
      const fresh = f.column === "seg_kind" ? 1 : f.kind === "bool" || f.kind === "int" || f.kind === "iface" ? (f.lo > 0 ? f.lo : 0) : "";
      inputs[f.column] = fieldInput(f, row ? row[f.column] : fresh);
      grid.append(el("div", { id: "wrap-" + f.column }, el("label", { for: "f-" + f.column, text: t(f.column) + (f.required ? " *" : "") }), inputs[f.column]));
    }
    const save = el("button", { id: "row-save", class: "change", type: "submit", text: t("save") });
    const form = el("form", { class: "card", id: "row-form" }, grid, save,
      def.single ? null : el("button", { type: "button", id: "row-cancel", text: t("cancel"), on: { click: onDone } }));
    // Changes typed but not saved: apply leaves them out and says so.
    const touched = () => { form.dataset.unsaved = "1"; };
    form.addEventListener("input", touched);
    form.addEventListener("change", touched);
    // One key for the sends of one save, so that the server makes the change once.
    let once = crypto.randomUUID();
    form.addEventListener("submit", async ev => {
      ev.preventDefault();
      if (save.disabled) return;
      save.disabled = true;
      const values = {};
      for (const f of def.fields) values[f.column] = inputs[f.column].value;
      if (row && row.row_version !== undefined) values.row_version = row.row_version;
      const key = row && !def.single ? row[def.key] : "";
      const headers = { "Idempotency-Key": once };
      let r;
      try {
        r = def.single || row ? await api("PUT", "/api/rules/" + def.name + "/" + encodeURIComponent(key), values, headers)
                              : await api("POST", "/api/rules/" + def.name, values, headers);
      } finally {
        save.disabled = false;
      }
      grid.querySelectorAll(".field-error, .field-changed").forEach(e => e.classList.remove("field-error", "field-changed"));
      grid.querySelectorAll(".other-value").forEach(e => e.remove());
      if (!r.ok) {
        once = crypto.randomUUID();
        for (const fe of (r.body && r.body.fields) || []) {
          const w = document.getElementById("wrap-" + fe.field);
          if (w) w.classList.add("field-error");
        }
        if (r.status === 409 && r.body && r.body.error === "changed") showOtherChange(def, row, r.body.current || {}, onDone);
        message(errorText(r.body));
        return;
      }
      delete form.dataset.unsaved;
      message(t("saved"), true);
      onDone();
    });
    return form;
  }
  // Beside each field the other administrator changed: the value stored now.
  function showOtherChange(def, opened, current, reload) {
    for (const f of def.fields) {
      const was = opened ? String(opened[f.column] ?? "") : "", now = String(current[f.column] ?? "");
      if (was === now) continue;
      const w = document.getElementById("wrap-" + f.column);
      if (!w) continue;
      w.classList.add("field-changed");
      w.append(el("div", { class: "other-value", id: "other-" + f.column, text: t("other_value", current.changed_by || "") + now }));
    }
    const form = document.getElementById("row-form");
    if (form && !document.getElementById("row-reload"))
      form.append(el("button", { type: "button", id: "row-reload", text: t("reload"), on: { click: reload } }));
  }
  // "文件规则 3 条（启用 2）, ..." of the apply answer.
  function appliedText(applied) {
    return (applied || []).map(a => t("t_" + a.table) + " " + t("n_rows", a.loaded) +
      (a.enabled !== a.rows ? " (" + t("n_enabled", a.enabled) + ")" : "") +
      (a.loaded < a.rows ? " (" + t("n_not_loaded", a.rows - a.loaded) + ")" : "")).join(", ");
  }
  async function showRules(name, search) {
    const defs = await loadTables();
    if (!defs) return;
    await loadPickers();
    const def = defs.find(d => d.name === name) || defs[0];
    const tabs = el("div", { class: "card tabs" }, ...defs.map(d =>
      el("a", { href: "#rules/" + d.name, id: "tab-" + d.name, class: d.name === def.name ? "active" : null, text: t("t_" + d.name) })));
    const applyResult = el("span", { id: "apply-result" });
    const applyBtn = el("button", { id: "apply", class: "change", text: t("apply"), on: { click: async () => {
      if (applyBtn.disabled) return;
      applyBtn.disabled = true;
      applyResult.textContent = "...";
      const r = await api("POST", "/api/apply");
      applyBtn.disabled = false;
      // Only saved rows reach the engine: an open form with changes (or a failed save) is said to be left out.
      const unsaved = document.querySelector("#row-form[data-unsaved]");
      const counts = r.ok ? appliedText(r.body.applied) : "";
      applyResult.textContent = !r.ok ? t("apply_fail") + ": " + errorText(r.body)
        : unsaved ? t("apply_unsaved", t("t_" + def.name)) + " " + counts : t("apply_ok", counts);
      applyResult.className = r.ok && !unsaved ? "good" : "bad";
    } } });
    const bar = el("div", { class: "card" }, applyBtn, applyResult);
    const q = def.searchable && search ? "?q=" + encodeURIComponent(search) : "";
    const r = await api("GET", "/api/rules/" + def.name + q);
    if (!r.ok) { message(errorText(r.body)); return; }
    const reload = () => showRules(def.name, search);
    if (def.single) {
      main().replaceChildren(tabs, el("div", { class: "card" }, el("h3", { text: t("t_" + def.name) })), rowForm(def, r.body.rows, reload), bar);
      return;
    }
    const rows = r.body.rows;
    const columns = [def.key, ...def.fields.map(f => f.column), ...(def.stamped ? ["added_by", "added_at"] : [])];
    const holder = el("div", {});
    const list = table(columns, rows, row => {
      const acts = [el("button", { class: "row-edit change", "data-key": row[def.key], text: t("edit"), on: { click: () => holder.replaceChildren(rowForm(def, row, reload)) } }),
        el("button", { class: "row-delete change", "data-key": row[def.key], text: t("delete"), on: { click: async ev => {
          if (!confirm(t("confirm_delete"))) return;
          ev.target.disabled = true;
          const d = await api("DELETE", "/api/rules/" + def.name + "/" + encodeURIComponent(row[def.key]) + "?row_version=" + row.row_version);
          ev.target.disabled = false;
          message(d.ok ? t("deleted") : errorText(d.body), d.ok);
          if (d.ok) reload();
        } } })];
      if (def.enable) {
        const on = Number(row[def.enable]) === 0;
        acts.push(el("button", { class: "row-toggle change", "data-key": row[def.key], text: on ? t("disable") : t("enable"), on: { click: async ev => {
          ev.target.disabled = true;
          const d = await api("POST", "/api/rules/" + def.name + "/" + encodeURIComponent(row[def.key]) + "/enable", { enabled: on ? 0 : 1, row_version: row.row_version });
          ev.target.disabled = false;
          message(d.ok ? t("saved") : errorText(d.body), d.ok);
          if (d.ok) reload();
        } } }));
      }
      if (row.loaded === false) acts.push(el("span", { class: "bad", text: t("not_loaded") }));
      return acts;
    });
    const add = el("button", { id: "row-add", class: "change", text: t("add"), on: { click: () => holder.replaceChildren(rowForm(def, null, reload)) } });
    const note = def.name === "manterminals" ? el("p", { id: "manterminals-note", text: t("manterminals_note") }) : null;
    // A long table is searched on the server and shown in part.
    let finder = null;
    if (def.searchable) {
      const box = el("input", { id: "rule-search", value: search || "", placeholder: t("search") });
      finder = el("form", { class: "filters", id: "rule-search-form" }, box, el("button", { id: "rule-search-go", type: "submit", text: t("search") }),
        r.body.more ? el("span", { id: "rule-more", class: "bad", text: t("more_rows", rows.length) }) : null);
      finder.addEventListener("submit", ev => { ev.preventDefault(); showRules(def.name, box.value.trim()); });
    }
    main().replaceChildren(tabs, el("div", { class: "card" }, el("h3", { text: t("t_" + def.name) }), note, finder, add, list), holder, bar);
  }

  // ---- Logs -----------------------------------------------------------------------------
  const LOG_COLUMNS = {
    event: ["seq", "log_datetime", "log_type", "log_content", "oper_user_name", "oper_ip", "ftp_src_ip", "ftp_dst_ip",
            "file_protocol_type", "ftp_file_name", "ftp_up_or_down", "ftp_action", "sha256", "file_size", "whole",
            "signature"],
    packet: ["seq", "time", "srcip", "srcport", "dstip", "dstport", "packet_type", "packet_size", "action", "stopreason"],
  };
  const LOG_FILTERS = {
    event: ["from", "to", "ip", "log_type", "protocol", "action", "reason", "file", "sha256"],
    packet: ["from", "to", "src", "dst", "protocol", "action", "reason"],
  };
  // The coded filters as lists of words ("" first: any).
  function filterChoices(kind, f) {
    const any = [["", t("any")]];
    const of = map => any.concat(Object.entries(map).map(([v, k]) => [v, t(k)]));
    if (f === "action") return of(kind === "packet" ? { 0: "passed", 1: "dropped" } : { 0: "passed", 1: "refused" });
    if (f === "reason") return of(kind === "packet" ? PACKET_REASONS : FILE_REASONS);
    if (f === "log_type") return of(LOG_TYPES);
    if (f === "protocol") return kind === "packet" ? any.concat(PROTOCOLS.filter(p => p).map(p => [p, p])) : any.concat([["0", "FTP"], ["1", "SMB"], ["2", "SFT"]]);
    return null;
  }
  async function showLogs(kind, params) {
    kind = kind === "packet" ? "packet" : "event";
    params = params || {};
    await loadPickers();
    const inputs = {};
    const filters = el("form", { class: "card filters", id: "log-filters" }, ...LOG_FILTERS[kind].map(f => {
      const choices = filterChoices(kind, f);
      inputs[f] = choices ? select("flt-" + f, choices, params[f] || "")
        : el("input", { id: "flt-" + f, value: params[f] || "", placeholder: f === "from" || f === "to" ? "YYYY-MM-DD HH:MM:SS" : "" });
      return el("div", {}, el("label", { text: HOST_TIME_COLUMNS.has(f) ? zoned(t(f)) : t(f) }), inputs[f]);
    }), el("button", { id: "flt-apply", type: "submit", text: t("filter") }), el("a", { id: "log-csv", href: "#", text: t("export_csv") }));
    const query = extra => {
      const q = new URLSearchParams();
      for (const f of LOG_FILTERS[kind]) if (inputs[f].value) q.set(f, inputs[f].value);
      for (const [k, v] of Object.entries(extra || {})) q.set(k, v);
      return q;
    };
    filters.addEventListener("submit", ev => { ev.preventDefault(); showLogs(kind, Object.fromEntries(query())); });
    filters.querySelector("#log-csv").href = "/api/logs/" + kind + ".csv?" + query();
    const tabs = el("div", { class: "card tabs" },
      el("a", { href: "#logs/event", id: "tab-event", class: kind === "event" ? "active" : null, text: t("event_log") }),
      el("a", { href: "#logs/packet", id: "tab-packet", class: kind === "packet" ? "active" : null, text: t("packet_log") }));
    const r = await api("GET", "/api/logs/" + kind + "?" + new URLSearchParams(params));
    if (!r.ok) { main().replaceChildren(tabs, filters); message(errorText(r.body)); return; }
    const list = table(LOG_COLUMNS[kind], r.body.rows);
    list.id = "log-table";
    const pager = el("div", {},
      params.before ? el("button", { id: "log-first", text: t("first_page"), on: { click: () => { const p = { ...params }; delete p.before; showLogs(kind, p); } } }) : null,
      r.body.next_before ? el("button", { id: "log-next", text: t("next_page"), on: { click: () => showLogs(kind, { ...params, before: r.body.next_before }) } }) : null);
    main().replaceChildren(tabs, filters, el("div", { class: "card" }, list, pager));
  }

  // ---- System ---------------------------------------------------------------------------
  function commandButton(id, label, path, body, confirmText) {
    return el("button", { id, class: "change", text: label, on: { click: async () => {
      let b = body;
      if (confirmText) {
        if (path.endsWith("factory-reset")) {
          const answer = prompt(confirmText);
          if (answer === null) return;
          b = { confirm: answer };
        } else if (!confirm(confirmText)) return;
      }
      const r = await api("POST", path, b || {});
      message(r.ok ? label + ": " + t("done") : label + ": " + errorText(r.body), r.ok);
      if (r.ok && path.endsWith("factory-reset")) { session = null; showLogin(); return; }
      if (r.ok) showSystem();
    } } });
  }
  async function showSystem() {
    const r = await api("GET", "/api/system");
    if (!r.ok) { message(errorText(r.body)); return; }
    const s = r.body;
    const nin = {};
    const netForm = el("div", { class: "filters" }, ...["name", "ip", "netmask", "gateway", "dns"].map(f => {
      nin[f] = el("input", { id: "net-" + f });
      return el("div", {}, el("label", { text: t(f) }), nin[f]);
    }), el("button", { id: "net-modify", class: "change", text: t("modify"), on: { click: async () => {
      const body = {};
      for (const f in nin) body[f] = nin[f].value;
      const x = await api("POST", "/api/system/interface", body);
      message(x.ok ? t("done") : errorText(x.body), x.ok);
      if (x.ok) showSystem();
    } } }));
    const ifs = el("div", { class: "card", id: "sys-interfaces" }, el("h3", { text: t("interfaces") }),
      table(["number", "name", "ip", "netmask", "gateway", "dns"], s.interfaces || [], row => [
        el("button", { class: "change", text: t("edit"), on: { click: () => { for (const f in nin) nin[f].value = row[f] || ""; } } })]),
      netForm);
    const rin = {};
    const routeForm = el("div", { class: "filters" }, ...["dst", "netmask", "gateway", "device"].map(f => {
      rin[f] = el("input", { id: "route-" + f });
      return el("div", {}, el("label", { text: t(f) }), rin[f]);
    }), ...["add", "delete"].map(a => el("button", { id: "route-" + a, class: "change", text: t(a + "_route"), on: { click: async () => {
      const body = { action: a };
      for (const f in rin) body[f] = rin[f].value;
      const x = await api("POST", "/api/system/routes", body);
      message(x.ok ? t("done") : errorText(x.body), x.ok);
      if (x.ok) showSystem();
    } } })));
    const routes = el("div", { class: "card", id: "sys-routes" }, el("h3", { text: t("routes") }),
      table(["dst", "netmask", "gateway", "device"], s.routes || []), routeForm);
    const timeIn = el("input", { id: "sys-time-value", value: s.time || "" });
    const ntpIn = el("input", { id: "sys-ntp-server", value: s.ntpdateip || "" });
    const post = (path, body, label) => async () => {
      const x = await api("POST", path, body());
      message(x.ok ? label + ": " + t("done") : label + ": " + errorText(x.body), x.ok);
    };
    const time = el("div", { class: "card", id: "sys-time" }, el("h3", { text: t("time") }),
      el("div", { class: "filters" }, el("div", {}, el("label", { text: zoned(t("time")) }), timeIn),
        el("button", { id: "sys-time-set", class: "change", text: t("set_time"), on: { click: post("/api/system/time", () => ({ time: timeIn.value }), t("set_time")) } }),
        el("div", {}, el("label", { text: t("time_server") }), ntpIn),
        el("button", { id: "sys-ntp-sync", class: "change", text: t("sync_now"), on: { click: post("/api/system/ntp", () => ({ server: ntpIn.value }), t("sync_now")) } })));
    const control = el("div", { class: "card", id: "sys-control" }, el("h3", { text: t("engine") }),
      el("div", { class: s.paused ? "bad" : "good", text: s.paused ? t("paused") : t("running") }),
      s.paused ? commandButton("sys-resume", t("resume"), "/api/system/pause", { paused: 0 })
               : commandButton("sys-pause", t("pause"), "/api/system/pause", { paused: 1 }),
      commandButton("sys-restart", t("restart"), "/api/system/restart", {}, t("restart_confirm")),
      commandButton("sys-factory", t("factory_reset"), "/api/system/factory-reset", {}, t("factory_confirm")));
    const u = await api("GET", "/api/users");
    const nameIn = el("input", { id: "user-new-name" }), pwIn = el("input", { id: "user-new-password", type: "password", autocomplete: "new-password" });
    const roleIn = el("select", { id: "user-new-role" }, el("option", { value: "admin", text: t("admin") }), el("option", { value: "auditor", text: t("auditor") }));
    const users = el("div", { class: "card", id: "sys-users" }, el("h3", { text: t("users") }),
      table(["user_id", "user_name", "role"], (u.ok ? u.body.rows : []).map(x => ({ ...x, role: t(x.role),
        user_name: x.user_name + (x.factory_password ? " (" + t("factory_pw") + ")" : x.must_change ? " (" + t("must_change_pw") + ")" : "") })), row => [
        el("button", { class: "change", text: t("set_password"), on: { click: async () => {
          const p = prompt(t("new_password"));
          if (!p) return;
          const x = await api("POST", "/api/users/" + row.user_id + "/password", { password: p });
          message(x.ok ? t("saved") : errorText(x.body), x.ok);
        } } }),
        el("button", { class: "change", text: t("delete"), on: { click: async () => {
          if (!confirm(t("confirm_delete"))) return;
          const x = await api("DELETE", "/api/users/" + row.user_id);
          message(x.ok ? t("deleted") : errorText(x.body), x.ok);
          if (x.ok) showSystem();
        } } })]),
      el("div", { class: "filters" }, el("div", {}, el("label", { text: t("user") }), nameIn),
        el("div", {}, el("label", { text: t("password") }), pwIn),
        el("div", {}, el("label", { text: t("role") }), roleIn),
        el("button", { id: "user-add", class: "change", text: t("add"), on: { click: async () => {
          const x = await api("POST", "/api/users", { user_name: nameIn.value, password: pwIn.value, role: roleIn.value });
          markFields({ user_name: nameIn, password: pwIn }, x.ok ? null : x.body && x.body.field);
          message(x.ok ? t("saved") : errorText(x.body), x.ok);
          if (x.ok) showSystem();
        } } })));
    const own = passwordForm(t("change_own"), () => {});
    main().replaceChildren(control, ifs, routes, time, certCard(s.certificate), backupCard(), users, own);
  }
  function certCard(cert) {
    const certIn = el("input", { id: "cert-file", type: "file", accept: ".pem,.crt,.cer" });
    const keyIn = el("input", { id: "key-file", type: "file", accept: ".pem,.key" });
    const install = el("button", { id: "cert-install", class: "change", text: t("cert_install"), on: { click: async () => {
      if (install.disabled || !certIn.files.length || !keyIn.files.length) return;
      install.disabled = true;
      const x = await api("POST", "/api/system/certificate", { cert: await certIn.files[0].text(), key: await keyIn.files[0].text() });
      install.disabled = false;
      message(x.ok ? t("cert_installed") : errorText(x.body), x.ok);
      if (x.ok) showSystem();
    } } });
    const c = cert || {};
    return el("div", { class: "card", id: "sys-cert" }, el("h3", { text: t("cert_title") }),
      table(["cert_subject", "cert_names", "cert_valid_until", "cert_key"],
        cert ? [{ cert_subject: c.subject, cert_names: (c.names || []).join(", "), cert_valid_until: c.not_after, cert_key: c.key }] : []),
      el("p", { class: "muted", text: t("cert_note") }),
      el("div", { class: "filters change" }, el("div", {}, el("label", { text: t("cert_file") }), certIn),
        el("div", {}, el("label", { text: t("key_file") }), keyIn), install));
  }
  // "文件规则 第 2 行 源地址范围: ..." of each problem of a refused backup.
  function backupErrorText(e) {
    const where = [e.table ? t("t_" + e.table) : "", e.row ? t("restore_where_row", e.row) : "", e.field ? t(e.field) : ""].filter(x => x).join(" ");
    return (where ? where + ": " : "") + t("e_" + e.error, e.arg);
  }
  function backupCard() {
    const file = el("input", { id: "restore-file", type: "file", accept: ".json,application/json" });
    const result = el("div", { id: "restore-result" });
    const restore = el("button", { id: "restore-submit", class: "change", text: t("backup_restore"), on: { click: async () => {
      if (!file.files.length || restore.disabled) return;
      if (!confirm(t("restore_confirm"))) return;
      restore.disabled = true;
      let doc = null;
      try { doc = JSON.parse(await file.files[0].text()); } catch (e) { doc = null; }
      const x = doc && typeof doc === "object" && !Array.isArray(doc) ? await api("POST", "/api/restore", doc)
        : { ok: false, body: { error: "invalid_backup", errors: [{ error: "bad_backup" }] } };
      restore.disabled = false;
      result.className = x.ok && x.body.applied ? "good" : "bad";
      if (x.ok) {
        result.textContent = t(x.body.applied ? "restored" : "restored_not_applied", x.body.restored);
        tables = null;
        return;
      }
      const errs = (x.body && x.body.errors) || [];
      result.replaceChildren(el("div", { text: errorText(x.body) }),
        ...errs.slice(0, 10).map(e => el("div", { class: "restore-error", text: backupErrorText(e) })));
    } } });
    return el("div", { class: "card", id: "sys-backup" }, el("h3", { text: t("backup_title") }),
      el("p", { class: "muted", text: t("backup_note") }),
      el("a", { id: "backup-download", href: "/api/backup", download: "", text: t("backup_download") }),
      el("div", { class: "filters change" }, el("div", {}, el("label", { text: t("backup_file") }), file), restore), result);
  }

  // ---- Routing --------------------------------------------------------------------------
  async function route() {
    translateStatic();
    if (!session) {
      const r = await api("GET", "/api/session");
      if (!r.ok) { showLogin(); return; }
      session = r.body;
    }
    document.getElementById("login-layer").hidden = true;
    main().hidden = false;
    if (session.must_change) { showMustChange(); return; }
    setChrome();
    const [page, sub] = (location.hash || "#overview").slice(1).split("/");
    if (overviewTimer && page !== "overview" && page !== "") { clearTimeout(overviewTimer); overviewTimer = null; }
    if (page === "rules") await showRules(sub);
    else if (page === "logs") await showLogs(sub);
    else if (page === "system") await showSystem();
    else await showOverview();
  }

  document.addEventListener("DOMContentLoaded", () => {
    const sel = document.getElementById("lang");
    sel.value = lang;
    sel.addEventListener("change", () => { lang = sel.value; localStorage.setItem("zel_lang", lang); route(); });
    document.getElementById("logout").addEventListener("click", async () => {
      await api("POST", "/api/logout");
      session = null;
      message("");
      showLogin();
    });
    window.addEventListener("hashchange", () => { message(""); route(); });
    route();
  });
})();
