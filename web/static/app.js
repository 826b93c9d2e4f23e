// The console's pages: one document, pages chosen by the location hash.
"use strict";
(function () {
  let lang = localStorage.getItem("zel_lang") || "zh";
  let session = null;
  let tables = null;
  let chart = null;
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
  async function api(method, path, body) {
    const opts = { method, headers: {}, credentials: "same-origin" };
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
    if (res.status === 401 && path !== "/api/login") { session = null; showLogin(); }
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
    document.getElementById("who").textContent = session ? session.user : "";
    const page = location.hash.split("/")[0] || "#overview";
    document.querySelectorAll("#nav a").forEach(a => a.classList.toggle("active", a.getAttribute("href").split("/")[0] === page));
  }

  // ---- Login and the factory password ---------------------------------------------------
  function showLogin() {
    setChrome();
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
      message("");
      route();
    });
    main().replaceChildren(form);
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
      if (n1.value !== n2.value) { message(t("e_password_mismatch")); return; }
      const r = await api("POST", "/api/password", { old: old.value, new: n1.value });
      if (!r.ok) { message(errorText(r.body)); return; }
      message(t("saved"), true);
      after();
    });
    return form;
  }
  function showMustChange() {
    setChrome();
    main().replaceChildren(passwordForm(t("change_title"), () => { session.must_change = false; location.hash = "#overview"; route(); }));
  }

  // Decisions in words; the number stays beside it for searching.
  function cellText(column, value) {
    const v = String(value ?? "");
    if ((column === "action" || column === "ftp_action") && (v === "0" || v === "1")) return t(v === "1" ? "refused" : "passed") + " (" + v + ")";
    if (column === "whole" && (v === "0" || v === "1")) return t(v === "1" ? "hash_whole" : "hash_partial");
    return v;
  }

  // ---- Overview -------------------------------------------------------------------------
  function table(columns, rows, extra) {
    const head = el("tr", {}, extra ? el("th", { text: t("actions") }) : null, ...columns.map(c => el("th", { text: t(c) })));
    const body = rows.map(r => el("tr", {}, extra ? el("td", {}, ...extra(r)) : null,
      ...columns.map((c, i) => el("td", { class: i ? "wrap" : null, text: cellText(c, r[c]) }))));
    if (!rows.length) body.push(el("tr", {}, el("td", { colspan: columns.length + 1, text: t("no_rows") })));
    return el("table", {}, el("thead", {}, head), el("tbody", {}, ...body));
  }
  async function showOverview() {
    const r = await api("GET", "/api/overview");
    if (!r.ok) { message(errorText(r.body)); return; }
    const o = r.body;
    const state = el("div", { class: "card", id: "engine-state" }, el("h3", { text: t("engine") }),
      el("div", { class: o.engine ? "good" : "bad", text: o.engine ? t("engine_up") : t("engine_down") }),
      el("div", { class: o.daemon ? "good" : "bad", text: o.daemon ? t("daemon_up") : t("daemon_down") }),
      el("div", { class: o.paused ? "bad" : "good", text: o.paused ? t("paused") : t("running") }));
    const counters = el("div", { class: "card", id: "counters" }, el("h3", { text: t("counters") }));
    if (o.counters_available && o.counters.length) {
      counters.append(el("div", { class: "counters" }, ...o.counters.map(c => {
        const labels = Object.entries(c.labels || {}).map(([k, v]) => k + "=" + v).join(", ");
        return el("div", { class: "counter" }, el("b", { text: String(c.value) }), c.name + (labels ? " {" + labels + "}" : ""));
      })));
    } else {
      counters.append(el("div", { id: "counters-unavailable", text: t("counters_unavailable") }));
    }
    const canvas = el("canvas", { id: "files-chart" });
    const chartCard = el("div", { class: "card" }, el("h3", { text: t("files_per_hour") }), el("div", { class: "chart-box" }, canvas));
    const files = el("div", { class: "card" }, el("h3", { text: t("last_files") }),
      table(["log_datetime", "ftp_src_ip", "ftp_dst_ip", "ftp_file_name", "ftp_action", "log_content"], o.last_files || []));
    const packets = el("div", { class: "card" }, el("h3", { text: t("last_packets") }),
      table(["time", "srcip", "srcport", "dstip", "dstport", "packet_type", "action", "stopreason"], o.last_packets || []));
    main().replaceChildren(state, counters, chartCard, files, packets);
    const hours = [], passed = {}, refused = {};
    const p = n => String(n).padStart(2, "0");
    const hourText = d => d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " + p(d.getHours());
    // The engine stamps its entries on its own clock, which may run ahead of
    // this one: the chart ends at the later of now and the newest entry.
    let end = new Date();
    for (const row of o.files_per_hour || []) {
      const d = new Date(row.hour.replace(" ", "T") + ":00:00");
      if (!isNaN(d) && d > end) end = d;
    }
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
  }

  // ---- Rules ----------------------------------------------------------------------------
  async function loadTables() {
    if (tables) return tables;
    const r = await api("GET", "/api/tables");
    if (r.ok) tables = r.body;
    return tables;
  }
  function fieldInput(f, value) {
    const id = "f-" + f.column;
    if (f.kind === "bool") {
      return el("select", { id }, el("option", { value: "0", text: "0", selected: String(value) !== "1" }),
        el("option", { value: "1", text: "1", selected: String(value) === "1" }));
    }
    return el("input", { id, value: value === undefined ? "" : String(value), maxlength: f.max > 0 ? f.max : undefined });
  }
  function rowForm(def, row, onDone) {
    const inputs = {};
    const grid = el("div", { class: "form" });
    for (const f of def.fields) {
      inputs[f.column] = fieldInput(f, row ? row[f.column] : (f.kind === "bool" || f.kind === "int" ? (f.lo > 0 ? f.lo : 0) : ""));
      grid.append(el("div", { id: "wrap-" + f.column }, el("label", { for: "f-" + f.column, text: t(f.column) + (f.required ? " *" : "") }), inputs[f.column]));
    }
    const save = el("button", { id: "row-save", type: "submit", text: t("save") });
    const form = el("form", { class: "card", id: "row-form" }, grid, save,
      def.single ? null : el("button", { type: "button", id: "row-cancel", text: t("cancel"), on: { click: onDone } }));
    form.addEventListener("submit", async ev => {
      ev.preventDefault();
      const values = {};
      for (const f of def.fields) values[f.column] = inputs[f.column].value;
      const key = row && !def.single ? row[def.key] : "";
      const r = def.single || row ? await api("PUT", "/api/rules/" + def.name + "/" + encodeURIComponent(key), values)
                                  : await api("POST", "/api/rules/" + def.name, values);
      grid.querySelectorAll(".field-error").forEach(e => e.classList.remove("field-error"));
      if (!r.ok) {
        for (const fe of (r.body && r.body.fields) || []) {
          const w = document.getElementById("wrap-" + fe.field);
          if (w) w.classList.add("field-error");
        }
        message(errorText(r.body));
        return;
      }
      message(t("saved"), true);
      onDone();
    });
    return form;
  }
  async function showRules(name) {
    const defs = await loadTables();
    if (!defs) return;
    const def = defs.find(d => d.name === name) || defs[0];
    const tabs = el("div", { class: "card tabs" }, ...defs.map(d =>
      el("a", { href: "#rules/" + d.name, id: "tab-" + d.name, class: d.name === def.name ? "active" : null, text: t("t_" + d.name) })));
    const applyResult = el("span", { id: "apply-result" });
    const applyBtn = el("button", { id: "apply", text: t("apply"), on: { click: async () => {
      applyResult.textContent = "...";
      const r = await api("POST", "/api/apply");
      applyResult.textContent = r.ok ? t("apply_ok") : t("apply_fail") + ": " + errorText(r.body);
      applyResult.className = r.ok ? "good" : "bad";
    } } });
    const bar = el("div", { class: "card" }, applyBtn, applyResult);
    const r = await api("GET", "/api/rules/" + def.name);
    if (!r.ok) { message(errorText(r.body)); return; }
    const reload = () => showRules(def.name);
    if (def.single) {
      main().replaceChildren(tabs, el("div", { class: "card" }, el("h3", { text: t("t_" + def.name) })), rowForm(def, r.body.rows, reload), bar);
      return;
    }
    const rows = r.body.rows;
    const columns = [def.key, ...def.fields.map(f => f.column)];
    const holder = el("div", {});
    const list = table(columns, rows, row => {
      const acts = [el("button", { class: "row-edit", "data-key": row[def.key], text: t("edit"), on: { click: () => holder.replaceChildren(rowForm(def, row, reload)) } }),
        el("button", { class: "row-delete", "data-key": row[def.key], text: t("delete"), on: { click: async () => {
          if (!confirm(t("confirm_delete"))) return;
          const d = await api("DELETE", "/api/rules/" + def.name + "/" + encodeURIComponent(row[def.key]));
          message(d.ok ? t("deleted") : errorText(d.body), d.ok);
          if (d.ok) reload();
        } } })];
      if (def.enable) {
        const on = Number(row[def.enable]) === 0;
        acts.push(el("button", { class: "row-toggle", "data-key": row[def.key], text: on ? t("disable") : t("enable"), on: { click: async () => {
          const d = await api("POST", "/api/rules/" + def.name + "/" + encodeURIComponent(row[def.key]) + "/enable", { enabled: on ? 0 : 1 });
          message(d.ok ? t("saved") : errorText(d.body), d.ok);
          if (d.ok) reload();
        } } }));
      }
      if (row.loaded === false) acts.push(el("span", { class: "bad", text: t("not_loaded") }));
      return acts;
    });
    const add = el("button", { id: "row-add", text: t("add"), on: { click: () => holder.replaceChildren(rowForm(def, null, reload)) } });
    main().replaceChildren(tabs, el("div", { class: "card" }, el("h3", { text: t("t_" + def.name) }), add, list), holder, bar);
  }

  // ---- Logs -----------------------------------------------------------------------------
  const LOG_COLUMNS = {
    event: ["seq", "log_datetime", "log_type", "log_content", "oper_user_name", "oper_ip", "ftp_src_ip", "ftp_dst_ip",
            "file_protocol_type", "ftp_file_name", "ftp_up_or_down", "ftp_action", "sha256", "file_size", "whole"],
    packet: ["seq", "time", "srcip", "srcport", "dstip", "dstport", "packet_type", "packet_size", "action", "stopreason"],
  };
  const LOG_FILTERS = {
    event: ["from", "to", "ip", "log_type", "protocol", "action", "reason", "file", "sha256"],
    packet: ["from", "to", "src", "dst", "protocol", "action", "reason"],
  };
  async function showLogs(kind, params) {
    kind = kind === "packet" ? "packet" : "event";
    params = params || {};
    const inputs = {};
    const filters = el("form", { class: "card filters", id: "log-filters" }, ...LOG_FILTERS[kind].map(f => {
      inputs[f] = el("input", { id: "flt-" + f, value: params[f] || "", placeholder: f === "from" || f === "to" ? "YYYY-MM-DD HH:MM:SS" : "" });
      return el("div", {}, el("label", { text: t(f) }), inputs[f]);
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
    return el("button", { id, text: label, on: { click: async () => {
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
    }), el("button", { id: "net-modify", text: t("modify"), on: { click: async () => {
      const body = {};
      for (const f in nin) body[f] = nin[f].value;
      const x = await api("POST", "/api/system/interface", body);
      message(x.ok ? t("done") : errorText(x.body), x.ok);
      if (x.ok) showSystem();
    } } }));
    const ifs = el("div", { class: "card", id: "sys-interfaces" }, el("h3", { text: t("interfaces") }),
      table(["number", "name", "ip", "netmask", "gateway", "dns"], s.interfaces || [], row => [
        el("button", { text: t("edit"), on: { click: () => { for (const f in nin) nin[f].value = row[f] || ""; } } })]),
      netForm);
    const rin = {};
    const routeForm = el("div", { class: "filters" }, ...["dst", "netmask", "gateway", "device"].map(f => {
      rin[f] = el("input", { id: "route-" + f });
      return el("div", {}, el("label", { text: t(f) }), rin[f]);
    }), ...["add", "delete"].map(a => el("button", { id: "route-" + a, text: t(a + "_route"), on: { click: async () => {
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
      el("div", { class: "filters" }, el("div", {}, el("label", { text: t("time") }), timeIn),
        el("button", { id: "sys-time-set", text: t("set_time"), on: { click: post("/api/system/time", () => ({ time: timeIn.value }), t("set_time")) } }),
        el("div", {}, el("label", { text: t("time_server") }), ntpIn),
        el("button", { id: "sys-ntp-sync", text: t("sync_now"), on: { click: post("/api/system/ntp", () => ({ server: ntpIn.value }), t("sync_now")) } })));
    const control = el("div", { class: "card", id: "sys-control" }, el("h3", { text: t("engine") }),
      el("div", { class: s.paused ? "bad" : "good", text: s.paused ? t("paused") : t("running") }),
      s.paused ? commandButton("sys-resume", t("resume"), "/api/system/pause", { paused: 0 })
               : commandButton("sys-pause", t("pause"), "/api/system/pause", { paused: 1 }),
      commandButton("sys-restart", t("restart"), "/api/system/restart", {}, t("restart_confirm")),
      commandButton("sys-factory", t("factory_reset"), "/api/system/factory-reset", {}, t("factory_confirm")));
    const u = await api("GET", "/api/users");
    const nameIn = el("input", { id: "user-new-name" }), pwIn = el("input", { id: "user-new-password", type: "password", autocomplete: "new-password" });
    const users = el("div", { class: "card", id: "sys-users" }, el("h3", { text: t("users") }),
      table(["user_id", "user_name"], (u.ok ? u.body.rows : []).map(x => ({ ...x, user_name: x.user_name + (x.factory_password ? " (" + t("factory_pw") + ")" : "") })), row => [
        el("button", { text: t("set_password"), on: { click: async () => {
          const p = prompt(t("new_password"));
          if (!p) return;
          const x = await api("POST", "/api/users/" + row.user_id + "/password", { password: p });
          message(x.ok ? t("saved") : errorText(x.body), x.ok);
        } } }),
        el("button", { text: t("delete"), on: { click: async () => {
          if (!confirm(t("confirm_delete"))) return;
          const x = await api("DELETE", "/api/users/" + row.user_id);
          message(x.ok ? t("deleted") : errorText(x.body), x.ok);
          if (x.ok) showSystem();
        } } })]),
      el("div", { class: "filters" }, el("div", {}, el("label", { text: t("user") }), nameIn),
        el("div", {}, el("label", { text: t("password") }), pwIn),
        el("button", { id: "user-add", text: t("add"), on: { click: async () => {
          const x = await api("POST", "/api/users", { user_name: nameIn.value, password: pwIn.value });
          message(x.ok ? t("saved") : errorText(x.body), x.ok);
          if (x.ok) showSystem();
        } } })));
    const own = passwordForm(t("change_own"), () => {});
    main().replaceChildren(control, ifs, routes, time, users, own);
  }

  // ---- Routing --------------------------------------------------------------------------
  async function route() {
    translateStatic();
    if (!session) {
      const r = await api("GET", "/api/session");
      if (!r.ok) { showLogin(); return; }
      session = r.body;
    }
    if (session.must_change) { showMustChange(); return; }
    setChrome();
    const [page, sub] = (location.hash || "#overview").slice(1).split("/");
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
