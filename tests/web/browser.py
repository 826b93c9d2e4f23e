#!/usr/bin/python3
"""Drives the console in headless Chromium, one phase per run:

  browser.py URL SHOTS PHASE [ARGS]
    login-and-rule  lockout, wait, factory password change, a file rule
                    refusing .exe, apply (ARGS: new password)
    logs            the refused upload on the event log page, a search by a
                    file's hash, the other pages (ARGS: password, file name
                    [, the SHA-256 of a row named hashed.mxf])
    refused         a browser from an address not allowed to manage

The database is reached through ZEL_WEB_DB_SOCKET / ZEL_WEB_DB_NAME (to age
the lockout record instead of waiting ten minutes). Exit 0 when every check
held; failures are printed.
"""
import os
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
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
        for i in range(5):
            login(d, "admin", "not-the-password")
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
        fill(d, "f-srcip_scopes", "192.168.0.0-255")
        fill(d, "f-control_dir", "0")
        fill(d, "f-control_way", "1")
        fill(d, "f-rulestype", "0")
        fill(d, "f-filetypes", "exe")
        d.find_element(By.ID, "row-save").click()
        check("the rule is listed", wait(d, lambda x: "不许上传exe" in x.find_element(By.TAG_NAME, "main").text) is not None)
        d.find_element(By.ID, "apply").click()
        ok = wait(d, lambda x: "已下发" in text_of(x, "apply-result") or "失败" in text_of(x, "apply-result"), 60)
        check("apply reports success", "已下发" in text_of(d, "apply-result"))
        shot(d, "07_rule_applied")
        for tab in ["firewall", "terminals", "segbans", "timesegs", "monitor", "logparam", "sysparam"]:
            d.get(url + "#rules/" + tab)
            wait(d, EC.presence_of_element_located((By.ID, "apply")))
            shot(d, "08_rules_" + tab)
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
        check("it is shown refused", "拒绝 (1)" in text)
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
        d.get(url + "#logs/packet")
        wait(d, EC.presence_of_element_located((By.ID, "flt-src")))
        shot(d, "10_logs_packet")
        d.get(url + "#system")
        check("the system page shows the interfaces",
              wait(d, lambda x: "eth0" in x.find_element(By.ID, "sys-interfaces").text) is not None)
        shot(d, "11_system")
        d.get(url + "#overview")
        wait(d, EC.presence_of_element_located((By.ID, "engine-state")))
        check("the overview lists the refused file", fname in d.find_element(By.TAG_NAME, "main").text)
        shot(d, "12_overview_after")
        # English on request.
        fill(d, "lang", "en")
        check("English texts", wait(d, lambda x: "Overview" in x.find_element(By.ID, "nav").text) is not None)
        shot(d, "13_overview_english")
    finally:
        d.quit()


def phase_refused():
    d = browser()
    try:
        d.get(url)
        time.sleep(1)
        body = d.find_element(By.TAG_NAME, "body").text
        check("the console refuses this address", "not_manager" in body)
        check("no login form is served", len(d.find_elements(By.ID, "login-user")) == 0)
        shot(d, "14_refused_address")
    finally:
        d.quit()


if phase == "login-and-rule":
    phase_login_and_rule(args[0])
elif phase == "logs":
    phase_logs(args[0], args[1], args[2] if len(args) > 2 else None)
elif phase == "refused":
    phase_refused()
else:
    sys.exit("unknown phase " + phase)
sys.exit(1 if failures else 0)
