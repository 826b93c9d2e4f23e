#!/usr/bin/python3
"""Drives the console in headless Chromium, one phase per run:

  browser.py URL SHOTS PHASE [ARGS]
    login-and-rule  lockout, wait, factory password change, a file rule
                    refusing .exe, apply (ARGS: new password)
    logs            the refused upload on the event log page, a search by a
                    file's hash, the other pages (ARGS: password, file name
                    [, the SHA-256 of a row named hashed.mxf])
    edits           two browsers edit one rule: the later save is refused and
                    shows the other change; quick clicks on save make one row
                    (ARGS: password)
    session         the session ends under an unsaved form and under a page
                    change: the login form shows over the page and returns to
                    it (ARGS: password)
    auditor         an administrator adds a read-only auditor in the pages;
                    the auditor changes the password at the first login, reads
                    and exports, and every change is refused (ARGS: password)
    refused         a browser from an address not allowed to manage

The database is reached through ZEL_WEB_DB_SOCKET / ZEL_WEB_DB_NAME (to age
the lockout record instead of waiting ten minutes). Exit 0 when every check
held; failures are printed.
"""
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

url, shots, phase = sys.argv[1], sys.argv[2], sys.argv[3]
args = sys.argv[4:]
os.makedirs(shots, exist_ok=True)
failures = []


def check(desc, cond):
    print(("ok: " if cond else "FAIL: ") + desc, flush=True)
    if not cond:
        failures.append(desc)


def sql(q):
    return subprocess.run(["mariadb", "--socket=" + os.environ["ZEL_WEB_DB_SOCKET"], "-uroot", "-psorbu", "-N", "-B",
                           os.environ["ZEL_WEB_DB_NAME"], "-e", q], capture_output=True, text=True).stdout.strip()


def browser():
    o = webdriver.ChromeOptions()
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000",
              "--disable-dev-shm-usage", "--user-data-dir=" + tempfile.mkdtemp(prefix="zw-chrome-")]:
        o.add_argument(a)
    o.accept_insecure_certs = True  # the console's own self-signed certificate
    service = webdriver.ChromeService(executable_path="/usr/bin/chromedriver") if hasattr(webdriver, "ChromeService") \
        else webdriver.chrome.service.Service(executable_path="/usr/bin/chromedriver")
    d = webdriver.Chrome(options=o, service=service)
    d.set_page_load_timeout(30)
    return d


def shot(d, name):
    time.sleep(0.4)
    d.save_screenshot(os.path.join(shots, name + ".png"))


def wait(d, cond, secs=15):
    # Pages are redrawn after each request: an element read a moment ago may be gone.
    try:
        return WebDriverWait(d, secs, ignored_exceptions=[NoSuchElementException, StaleElementReferenceException]).until(cond)
    except Exception:
        return None


def text_of(d, id_):
    try:
        return d.find_element(By.ID, id_).text
    except Exception:
        return ""


def login(d, user, pw):
    d.get(url)
    wait(d, EC.presence_of_element_located((By.ID, "login-user")))
    u = d.find_element(By.ID, "login-user")
    p = d.find_element(By.ID, "login-password")
    u.clear(); u.send_keys(user)
    p.clear(); p.send_keys(pw)
    d.find_element(By.ID, "login-submit").click()
    time.sleep(0.8)


def fill(d, id_, value):
    e = d.find_element(By.ID, id_)
    if e.tag_name == "select":
        for o in e.find_elements(By.TAG_NAME, "option"):
            if o.get_attribute("value") == value:
                o.click()
    else:
        e.clear()
        e.send_keys(value)


def phase_login_and_rule(new_pw):
    d = browser()
    try:
        d.get(url)
        check("the login page shows", wait(d, EC.presence_of_element_located((By.ID, "login-user"))) is not None)
        shot(d, "01_login")
        # Four for admin and one for another name: five lock the address, no name reaches its five.
        for name in ["admin"] * 4 + ["operator"]:
            login(d, name, "not-the-password")
        check("five failures lock the address", "分钟" in text_of(d, "msg"))
        login(d, "admin", "sorbu")
        check("the right password waits too", "分钟" in text_of(d, "msg"))
        shot(d, "02_locked")
        # The wait is over once the record is older than login_wait_miniute.
        sql("UPDATE t_login_error_record SET last_login_time = "
            "DATE_FORMAT(NOW() - INTERVAL 601 SECOND, '%Y-%m-%d %H:%i:%s')")
        login(d, "Admin", "sorbu")
        check("the factory password must be changed first",
              wait(d, EC.presence_of_element_located((By.ID, "pw-form"))) is not None)
        shot(d, "03_change_factory_password")
        # A wrong old password is the old-password field's fault.
        fill(d, "pw-old", "not-sorbu")
        fill(d, "pw-new", new_pw)
        fill(d, "pw-new2", new_pw)
        d.find_element(By.ID, "pw-submit").click()
        check("a wrong old password is named on its field", wait(d, lambda x: "原密码: 原密码错误" in text_of(x, "msg")) is not None)
        check("the old-password field is marked", "bad-field" in d.find_element(By.ID, "pw-old").get_attribute("class"))
        fill(d, "pw-old", "sorbu")
        fill(d, "pw-new", new_pw)
        fill(d, "pw-new2", new_pw)
        d.find_element(By.ID, "pw-submit").click()
        check("the overview follows the change", wait(d, EC.presence_of_element_located((By.ID, "engine-state"))) is not None)
        check("the daemon is reachable", "守护进程在线" in text_of(d, "engine-state"))
        check("the engine is attached", "检查引擎已接入" in text_of(d, "engine-state"))
        shot(d, "04_overview")
        d.get(url + "#rules/filerules")
        wait(d, EC.presence_of_element_located((By.ID, "row-add")))
        shot(d, "05_rules_file")
        d.find_element(By.ID, "row-add").click()
        wait(d, EC.presence_of_element_located((By.ID, "f-rulesname")))
        # A bad value first: refused with the field named.
        fill(d, "f-rulesname", "不许上传exe")
        fill(d, "f-srcip_scopes", "192.168.0.300")
        d.find_element(By.ID, "row-save").click()
        time.sleep(0.8)
        check("a bad scope is refused naming the field", "源地址范围" in text_of(d, "msg"))
        shot(d, "06_rule_refused_field")
        # Applying now sends the saved rules only, and says that the refused form was left out.
        d.find_element(By.ID, "apply").click()
        wait(d, lambda x: "刷新" in text_of(x, "apply-result") or "失败" in text_of(x, "apply-result"), 60)
        applied = text_of(d, "apply-result")
        check("apply after a failed save does not claim it applied: " + applied,
              "已下发" not in applied and "未保存的修改没有下发" in applied and "文件规则 2 条" in applied)
        fill(d, "f-srcip_scopes", "192.168.0.0-255")
        fill(d, "f-control_dir", "0")
        fill(d, "f-control_way", "1")
        fill(d, "f-rulestype", "0")
        fill(d, "f-filetypes", "exe")
        d.find_element(By.ID, "row-save").click()
        check("the rule is listed", wait(d, lambda x: "不许上传exe" in x.find_element(By.TAG_NAME, "main").text) is not None)
        d.find_element(By.ID, "apply").click()
        ok = wait(d, lambda x: "已下发" in text_of(x, "apply-result") or "失败" in text_of(x, "apply-result"), 60)
        check("apply reports success with what it applied", "已下发" in text_of(d, "apply-result")
              and "文件规则 3 条" in text_of(d, "apply-result"))
        shot(d, "07_rule_applied")
        for tab in ["firewall", "terminals", "segbans", "timesegs", "monitor", "logparam", "sysparam"]:
            d.get(url + "#rules/" + tab)
            wait(d, EC.presence_of_element_located((By.ID, "apply")))
            shot(d, "08_rules_" + tab)
        # The hash list: a digest typed in upper case is listed in lower case and found by a search.
        d.get(url + "#rules/hashes")
        wait(d, EC.presence_of_element_located((By.ID, "rule-search")))
        d.find_element(By.ID, "row-add").click()
        wait(d, EC.presence_of_element_located((By.ID, "f-sha256")))
        fill(d, "f-sha256", "AB" * 32)
        fill(d, "f-hash_action", "0")
        fill(d, "f-comment", "已知恶意样本")
        d.find_element(By.ID, "row-save").click()
        check("the hash is listed in lower case", wait(d, lambda x: "ab" * 32 in x.find_element(By.TAG_NAME, "main").text) is not None)
        fill(d, "rule-search", "恶意")
        d.find_element(By.ID, "rule-search-go").click()
        found = wait(d, lambda x: x.find_element(By.ID, "rule-search").get_attribute("value") == "恶意" and "禁止" in x.find_element(By.TAG_NAME, "main").text)
        check("a search by its comment finds it, its list in words", found is not None)
        shot(d, "08_rules_hashes")
    finally:
        d.quit()


def phase_logs(pw, fname, sha256=None):
    d = browser()
    try:
        login(d, "admin", pw)
        d.get(url + "#logs/event")
        wait(d, EC.presence_of_element_located((By.ID, "flt-file")))
        fill(d, "flt-file", fname)
        d.find_element(By.ID, "flt-apply").click()
        row = wait(d, lambda x: fname in x.find_element(By.ID, "log-table").text)
        check("the refused upload is on the event log page", row is not None)
        text = wait(d, lambda x: x.find_element(By.ID, "log-table").text) or ""
        check("it is shown refused, in words", "拒绝" in text and "文件类型被禁止" in text and "(1)" not in text)
        # One clock: the engine's row is stamped on the gateway's time, as the
        # console's own rows are, and the column names the gateway's zone.
        header = d.execute_script("return document.querySelector('#log-table th:nth-child(2)').textContent")
        check("the time column names the gateway's zone: " + header,
              re.fullmatch(r"时间 \(UTC[+-]\d\d:\d\d\)", header) is not None)
        stamps = d.execute_script(
            "return Promise.all([fetch('/api/logs/event?file=' + encodeURIComponent(arguments[0])).then(r => r.json()),"
            " fetch('/api/overview').then(r => r.json())]).then(([l, o]) => [l.rows[0].log_datetime, o.now])", fname)
        row_time, now = (datetime.datetime.strptime(x, "%Y-%m-%d %H:%M:%S") for x in stamps)
        check("the refusal's time is the gateway's time: %s, now %s" % tuple(stamps),
              datetime.timedelta(0) <= now - row_time < datetime.timedelta(minutes=30))
        shot(d, "09_logs_event_refused_exe")
        if sha256:
            wait(d, EC.presence_of_element_located((By.ID, "flt-sha256")))
            fill(d, "flt-file", "")
            fill(d, "flt-sha256", sha256.upper())
            d.find_element(By.ID, "flt-apply").click()
            found = wait(d, lambda x: sha256 in x.find_element(By.ID, "log-table").text)
            check("a search by hash finds the file's row", found is not None)
            text = wait(d, lambda x: x.find_element(By.ID, "log-table").text) or ""
            check("the row says the hash is of the whole file", "hashed.mxf" in text and "整个文件" in text)
            check("only that row", fname not in text)
            shot(d, "09b_logs_event_by_hash")
        # Operation rows in words: the failed logins of the lock-out are refused, in Chinese.
        fill(d, "flt-sha256", "")
        fill(d, "flt-file", "")
        fill(d, "flt-log_type", "2")
        d.find_element(By.ID, "flt-apply").click()
        ops = wait(d, lambda x: "登录失败" in x.find_element(By.ID, "log-table").text and x.find_element(By.ID, "log-table").text) or ""
        failed = [l for l in ops.split("\n") if "登录失败" in l]
        check("failed logins are shown refused", failed != [] and all("拒绝" in l and "通过" not in l for l in failed))
        check("operation texts are in Chinese", "管理操作" in ops and "login failed" not in ops)
        shot(d, "09b_logs_operations_in_words")
        # Words for codes in the rule forms; what people type is taken.
        open_table(d, "timesegs")
        d.find_element(By.ID, "row-add").click()
        wait(d, EC.presence_of_element_located((By.ID, "f-seg_name")))
        fill(d, "f-seg_name", "白天")
        fill(d, "f-starttime", "08:00:00")
        fill(d, "f-endtime", "18:00:00")
        d.find_element(By.ID, "row-save").click()
        wait(d, lambda x: "白天" in x.find_element(By.TAG_NAME, "main").text)
        seg = sql("SELECT CAST(seg_id AS UNSIGNED) FROM t_time_seg WHERE seg_name = '白天'")
        # A night on weekdays: the end before the start, the days ticked by name.
        d.find_element(By.ID, "row-add").click()
        wait(d, EC.presence_of_element_located((By.ID, "f-seg_name")))
        check("a new segment may span midnight", d.find_element(By.ID, "f-seg_kind").get_attribute("value") == "1")
        fill(d, "f-seg_name", "工作日夜间")
        fill(d, "f-starttime", "22:00:00")
        fill(d, "f-endtime", "06:00:00")
        for day in range(1, 6):
            d.find_element(By.ID, "f-weekdays-" + str(day)).click()
        shot(d, "09a_timeseg_night_weekdays")
        d.find_element(By.ID, "row-save").click()
        listed = wait(d, lambda x: "工作日夜间" in x.find_element(By.TAG_NAME, "main").text and x.find_element(By.TAG_NAME, "main").text)
        check("the night on weekdays is stored and listed in words",
              sql("SELECT CONCAT(seg_kind, '|', weekdays) FROM t_time_seg WHERE seg_name = '工作日夜间'") == "1|1;2;3;4;5"
              and listed and "周一, 周二, 周三, 周四, 周五" in listed and "可跨午夜" in listed)
        open_table(d, "firewall")
        d.find_element(By.ID, "row-add").click()
        wait(d, EC.presence_of_element_located((By.ID, "f-control_dir")))
        options = [o.text for o in d.find_element(By.ID, "f-control_dir").find_elements(By.TAG_NAME, "option")]
        check("the direction is chosen by name", options == ["上传", "下载", "双向"])
        check("the protocol is chosen by name",
              "FTP/TCP" in [o.text for o in d.find_element(By.ID, "f-protocol_type").find_elements(By.TAG_NAME, "option")])
        fill(d, "f-rulesname", "白天的规则")
        fill(d, "f-rules_forbid", "1")
        fill(d, "f-timesegs", seg)
        shot(d, "09c_firewall_rule_form_words")
        d.find_element(By.ID, "row-save").click()
        check("a time segment typed as its number is taken",
              wait(d, lambda x: "白天的规则" in x.find_element(By.TAG_NAME, "main").text) is not None
              and sql("SELECT CAST(timesegs AS UNSIGNED) FROM t_firewallrules WHERE rulesname = '白天的规则'") == seg)
        check("the list names the segment", wait(d, lambda x: "白天" in x.find_element(By.ID, "main").text.replace("白天的规则", "")) is not None)
        open_table(d, "terminals")
        d.find_element(By.ID, "row-add").click()
        wait(d, EC.presence_of_element_located((By.ID, "f-ip")))
        fill(d, "f-ip", "192.168.0.77")
        fill(d, "f-mac", "00:1A:2B:3C:4D:77")
        d.find_element(By.ID, "row-save").click()
        check("a MAC with colons is taken", wait(d, lambda x: "00-1a-2b-3c-4d-77" in x.find_element(By.TAG_NAME, "main").text) is not None)
        open_table(d, "segbans")
        d.find_element(By.ID, "row-add").click()
        wait(d, EC.presence_of_element_located((By.ID, "f-netseg1")))
        check("interfaces are chosen by name", "eth0" in d.find_element(By.ID, "f-netseg1").text)
        shot(d, "09d_segban_interfaces_by_name")
        d.get(url + "#logs/packet")
        wait(d, EC.presence_of_element_located((By.ID, "flt-src")))
        shot(d, "10_logs_packet")
        d.get(url + "#system")
        check("the system page shows the interfaces",
              wait(d, lambda x: "eth0" in x.find_element(By.ID, "sys-interfaces").text) is not None)
        shot(d, "11_system")
        host = url.split("//")[1].split("/")[0].rsplit(":", 1)[0]
        check("the certificate names the address the console was opened at: " + host,
              "IP:" + host in text_of(d, "sys-cert"))
        fill(d, "user-new-name", "operator")
        fill(d, "user-new-password", "short")
        d.find_element(By.ID, "user-add").click()
        check("a short password is named on the password field",
              wait(d, lambda x: "密码: 密码至少8个字符" in text_of(x, "msg")) is not None)
        check("the password field is marked", "bad-field" in d.find_element(By.ID, "user-new-password").get_attribute("class"))
        # A backup file with a bad row: refused, naming table, row and field.
        doc = d.execute_script("return fetch('/api/backup').then(r => r.json())")
        check("the backup downloads", doc.get("format") == "zel-config-backup")
        doc["tables"]["filerules"][0]["srcip_scopes"] = "1.2.3"
        bad = os.path.join(tempfile.mkdtemp(prefix="zw-backup-"), "bad.json")
        with open(bad, "w") as f:
            json.dump(doc, f)
        d.find_element(By.ID, "restore-file").send_keys(bad)
        d.find_element(By.ID, "restore-submit").click()
        WebDriverWait(d, 10).until(EC.alert_is_present())
        d.switch_to.alert.accept()
        refusal = wait(d, lambda x: text_of(x, "restore-result") or None)
        check("a bad backup is refused naming table, row and field: " + str(refusal),
              refusal is not None and "未做任何修改" in refusal and "文件规则 第 1 行 源地址范围" in refusal)
        shot(d, "11_system_restore_refused")
        d.set_window_size(1366, 768)
        d.get(url + "#overview")
        wait(d, EC.presence_of_element_located((By.ID, "engine-state")))
        check("the overview lists the refused file", fname in d.find_element(By.TAG_NAME, "main").text)
        # The answers first: files and packets, the chart, the reasons; the raw counters folded away.
        refused = wait(d, lambda x: x.find_element(By.ID, "tile-files-refused").text)
        check("the overview counts refused files", refused is not None and refused.split("\n")[0] not in ("0", "–"))
        order = d.execute_script("return [...document.querySelectorAll('main > *')].map(e => e.id)")
        check("the chart comes before the reasons and the raw counters",
              order.index("chart-card") < order.index("top-reasons") < order.index("counters"))
        check("the raw counters are folded", not d.find_element(By.ID, "counters").get_attribute("open"))
        check("the top refusal reasons name the reason", "文件类型被禁止" in text_of(d, "top-reasons"))
        stamp = text_of(d, "overview-time")
        check("the overview refreshes by itself", wait(d, lambda x: text_of(x, "overview-time") not in ("", stamp), 30) is not None)
        d.execute_script("window.scrollTo(0, 0)")
        shot(d, "12_overview_after")
        d.get(url + "#rules/filerules")
        wait(d, EC.presence_of_element_located((By.CSS_SELECTOR, "#tab-filerules.active")))
        shot(d, "12b_rules_file_1366")
        d.set_window_size(1280, 1000)
        d.get(url + "#overview")
        wait(d, EC.presence_of_element_located((By.ID, "engine-state")))
        # English on request.
        fill(d, "lang", "en")
        check("English texts", wait(d, lambda x: "Overview" in x.find_element(By.ID, "nav").text) is not None)
        shot(d, "13_overview_english")
    finally:
        d.quit()


def open_table(d, table):
    # The page is drawn anew after its request: wait for this table's tab, not the last page's buttons.
    d.get(url + "#rules/" + table)
    wait(d, EC.presence_of_element_located((By.CSS_SELECTOR, "#tab-%s.active" % table)))
    wait(d, EC.presence_of_element_located((By.ID, "row-add")))


def open_edit(d, table, key):
    open_table(d, table)
    wait(d, EC.presence_of_element_located((By.CSS_SELECTOR, ".row-edit[data-key='%s']" % key)))
    d.find_element(By.CSS_SELECTOR, ".row-edit[data-key='%s']" % key).click()
    wait(d, EC.presence_of_element_located((By.ID, "f-rulesname")))


def phase_edits(pw):
    a, b = browser(), browser()
    try:
        login(a, "admin", pw)
        login(b, "admin", pw)
        open_edit(a, "firewall", "00000001")
        open_edit(b, "firewall", "00000001")
        fill(b, "f-rulesname", "B改的名字")
        b.find_element(By.ID, "row-save").click()
        check("the first save is stored", wait(b, lambda x: "已保存" in text_of(x, "msg")) is not None)
        fill(a, "f-rulesname", "A改的名字")
        a.find_element(By.ID, "row-save").click()
        check("the later save is refused naming who changed the row",
              wait(a, lambda x: "已被 admin 修改，请刷新" in text_of(x, "msg")) is not None)
        check("the other change is shown beside its field", "B改的名字" in text_of(a, "other-rulesname"))
        shot(a, "15_edit_conflict")
        check("the first change stays", sql("SELECT rulesname FROM t_firewallrules WHERE rulesid = '00000001'") == "B改的名字")
        a.find_element(By.ID, "row-reload").click()
        check("reload shows the stored row", wait(a, lambda x: "B改的名字" in x.find_element(By.TAG_NAME, "main").text) is not None)
        # Three clicks as fast as a script can: the button is off while the save runs.
        a.find_element(By.ID, "row-add").click()
        wait(a, EC.presence_of_element_located((By.ID, "f-rulesname")))
        fill(a, "f-rulesname", "连点三下")
        a.execute_script("const s = document.getElementById('row-save'); s.click(); s.click(); s.click();")
        wait(a, lambda x: "连点三下" in x.find_element(By.TAG_NAME, "main").text)
        time.sleep(1)
        check("quick clicks on save make one row", sql("SELECT COUNT(*) FROM t_firewallrules WHERE rulesname = '连点三下'") == "1")
        check("the operation row holds before and after",
              "rulesname: Default -> B" in sql("SELECT log_content FROM t_log_info WHERE log_content LIKE 'edit firewall 00000001%'"))
    finally:
        a.quit()
        b.quit()


def login_again(d, pw):
    check("the login form shows over the page",
          wait(d, lambda x: x.find_element(By.ID, "login-user").is_displayed()) is not None)
    check("the main page is hidden under it", not d.find_element(By.ID, "main").is_displayed())
    fill(d, "login-user", "admin")
    fill(d, "login-password", pw)
    d.find_element(By.ID, "login-submit").click()
    check("logged in again, the page shows", wait(d, lambda x: x.find_element(By.ID, "main").is_displayed()) is not None)
    print("message: " + text_of(d, "msg"), flush=True)


def phase_session(pw):
    d = browser()
    try:
        login(d, "admin", pw)
        open_table(d, "timesegs")
        d.find_element(By.ID, "row-add").click()
        wait(d, EC.presence_of_element_located((By.ID, "f-seg_name")))
        fill(d, "f-seg_name", "夜班")
        fill(d, "f-starttime", "08:00:00")
        fill(d, "f-endtime", "12:00:00")
        # The session ends (the browser forgets it, as after the idle time-out).
        d.delete_all_cookies()
        d.find_element(By.ID, "row-save").click()
        check("the refused save says the session ended", wait(d, lambda x: "会话已过期" in text_of(x, "msg")) is not None)
        shot(d, "16_session_expired_login")
        login_again(d, pw)
        check("the unsaved form is back as it was", d.find_element(By.ID, "f-seg_name").get_attribute("value") == "夜班")
        d.find_element(By.ID, "row-save").click()
        check("saved after logging in again", wait(d, lambda x: "夜班" in x.find_element(By.TAG_NAME, "main").text) is not None)
        d.delete_all_cookies()
        d.execute_script("location.hash = '#logs/packet'")
        login_again(d, pw)
        check("after logging in the page asked for shows",
              wait(d, EC.presence_of_element_located((By.ID, "flt-src"))) is not None)
    finally:
        d.quit()


REFUSED_CHANGES = [
    ["POST", "/api/rules/filerules", {"rulesname": "x"}],
    ["PUT", "/api/rules/filerules/00000001", {"filetypes": "exe"}],
    ["DELETE", "/api/rules/filerules/00000001", None],
    ["POST", "/api/rules/firewall/00000001/enable", {"enabled": 1}],
    ["PUT", "/api/rules/sysparam/", {"login_max_retrytimes": 99}],
    ["POST", "/api/apply", None],
    ["POST", "/api/system/pause", {"paused": 1}],
    ["POST", "/api/system/restart", {}],
    ["POST", "/api/system/factory-reset", {"confirm": "RESET"}],
    ["POST", "/api/restore", {}],
    ["POST", "/api/system/time", {"time": "2027-01-01 00:00:00"}],
    ["POST", "/api/users", {"user_name": "mole", "password": "Mole-pass-1"}],
    ["POST", "/api/users/00000001/password", {"password": "Taken-over-1"}],
]


def phase_auditor(pw):
    d = browser()
    try:
        login(d, "admin", pw)
        d.get(url + "#system")
        wait(d, EC.presence_of_element_located((By.ID, "user-new-role")))
        fill(d, "user-new-name", "watcher")
        fill(d, "user-new-password", "Watch-er-2027")
        fill(d, "user-new-role", "auditor")
        d.find_element(By.ID, "user-add").click()
        check("the auditor is listed", wait(d, lambda x: "watcher" in text_of(x, "sys-users")) is not None)
        d.find_element(By.ID, "logout").click()
        login(d, "watcher", "Watch-er-2027")
        check("a user made by another changes the password first",
              wait(d, EC.presence_of_element_located((By.ID, "pw-form"))) is not None)
        fill(d, "pw-old", "Watch-er-2027")
        fill(d, "pw-new", "Watch-er-2028")
        fill(d, "pw-new2", "Watch-er-2028")
        d.find_element(By.ID, "pw-submit").click()
        check("then the overview", wait(d, EC.presence_of_element_located((By.ID, "engine-state"))) is not None)
        d.get(url + "#rules/filerules")
        wait(d, EC.presence_of_element_located((By.ID, "apply")))
        check("the auditor reads the rules", "Default-FTP" in d.find_element(By.TAG_NAME, "main").text)
        check("and is shown no change control", not d.find_element(By.ID, "row-add").is_displayed()
              and not d.find_element(By.ID, "apply").is_displayed())
        shot(d, "17_auditor_rules")
        d.get(url + "#system")
        wait(d, EC.presence_of_element_located((By.ID, "sys-backup")))
        check("the auditor may download a backup but not restore one",
              d.find_element(By.ID, "backup-download").is_displayed() and not d.find_element(By.ID, "restore-submit").is_displayed())
        d.get(url + "#logs/event")
        wait(d, EC.presence_of_element_located((By.ID, "log-csv")))
        csv = d.execute_async_script("const done = arguments[0];"
                                     "fetch(document.getElementById('log-csv').href).then(r => r.text().then(t => done([r.status, t])))")
        check("the auditor exports the event log", csv[0] == 200 and "seq,log_datetime" in csv[1])
        statuses = d.execute_async_script("""
            const done = arguments[1];
            (async () => {
              const s = await (await fetch('/api/session')).json();
              const out = [];
              for (const [m, p, b] of arguments[0]) {
                const o = { method: m, headers: { 'X-CSRF-Token': s.csrf } };
                if (b !== null) { o.headers['Content-Type'] = 'application/json'; o.body = JSON.stringify(b); }
                const r = await fetch(p, o);
                out.push(r.status + ' ' + (await r.json()).error);
              }
              done(out);
            })();""", REFUSED_CHANGES)
        check("every change the auditor sends is refused: " + ", ".join(statuses),
              all(x == "403 read_only" for x in statuses) and len(statuses) == len(REFUSED_CHANGES))
        check("nothing changed", sql("SELECT COUNT(*) FROM t_user_info WHERE user_name = 'mole'") == "0"
              and sql("SELECT login_max_retrytimes FROM t_sys_param") == "5")
    finally:
        d.quit()


def phase_refused():
    d = browser()
    try:
        # Closed before TLS: the browser reports the connection, no page comes.
        try:
            d.get(url)
            refused = "ERR_CONNECTION" in d.page_source
        except WebDriverException as e:
            refused = "ERR_CONNECTION" in str(e)
        check("the console refuses this address", refused)
        check("no login form is served", len(d.find_elements(By.ID, "login-user")) == 0)
        shot(d, "14_refused_address")
    finally:
        d.quit()


if phase == "login-and-rule":
    phase_login_and_rule(args[0])
elif phase == "logs":
    phase_logs(args[0], args[1], args[2] if len(args) > 2 else None)
elif phase == "edits":
    phase_edits(args[0])
elif phase == "session":
    phase_session(args[0])
elif phase == "auditor":
    phase_auditor(args[0])
elif phase == "refused":
    phase_refused()
else:
    sys.exit("unknown phase " + phase)
sys.exit(1 if failures else 0)
