#!/usr/bin/env python3
"""Every program's manual page renders without a warning and lists the options
its --help lists, in the same order; zel.conf(5) names every key the programs
know, with its default.

usage: man_pages_test.py MAN_DIR ZEL_CONF_CPP PROGRAM=BINARY...
"""
import os
import re
import subprocess
import sys

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def render(page):
    env = dict(os.environ, MANWIDTH="200", LANG="C.UTF-8", MAN_KEEP_FORMATTING="")
    r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=env)
    if r.returncode != 0 or r.stderr.strip():
        fail(f"{os.path.basename(page)}: man -l says: {r.stderr.strip() or r.returncode}")
    return r.stdout


def help_options(binary):
    r = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        fail(f"{binary} --help: status {r.returncode}")
    # The options are the block after the usage lines, up to the next blank line.
    blocks = r.stdout.split("\n\n")
    lines = blocks[1].splitlines() if len(blocks) > 1 else []
    return [m.group(1) for m in (re.match(r"  (-\S+)", l) for l in lines) if m]


def page_options(text):
    options, inside = [], False
    for line in text.splitlines():
        if line and not line[0].isspace():
            inside = line.strip() in ("OPTIONS", "选项")
        elif inside:
            m = re.match(r" {7}(-\S+)", line)
            if m:
                options.append(m.group(1))
    return options


def conf_keys_of_code(source):
    text = open(source, encoding="utf-8").read()
    rows = re.findall(r'\{"(\w+)",\s*"(\w+)",\s*"((?:[^"\\]|\\.)*)",\s*(?:true|false)\}', text)
    return {(s, k): v for s, k, v in rows}


def conf_keys_of_page(text):
    keys, section = {}, None
    for line in text.splitlines():
        m = re.match(r"^\[(\w+)\]$", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"^ {7}(\w+) =(?: (.*))?$", line)
        if m and section:
            keys[(section, m.group(1))] = (m.group(2) or "").strip()
    return keys


def main():
    man_dir, conf_source, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not programs:
        fail("no programs given")
    for entry in programs:
        name, binary = entry.split("=", 1)
        page = os.path.join(man_dir, name + ".1")
        if not os.path.exists(page):
            fail(f"{name}: no manual page {page}")
            continue
        listed, documented = help_options(binary), page_options(render(page))
        if not listed:
            fail(f"{name}: --help lists no options")
        if listed != documented:
            fail(f"{name}: --help lists {listed}, the page {documented}")
        else:
            print(f"ok: {name}: {len(listed)} options alike")

    conf_page = os.path.join(man_dir, "zel.conf.5")
    code, page = conf_keys_of_code(conf_source), conf_keys_of_page(render(conf_page))
    if len(code) < 10:
        fail(f"only {len(code)} keys read from {conf_source}")
    for key in sorted(code.keys() - page.keys()):
        fail(f"zel.conf(5) lacks [{key[0]}] {key[1]}")
    for key in sorted(page.keys() - code.keys()):
        fail(f"zel.conf(5) documents [{key[0]}] {key[1]}, which no program knows")
    for key in sorted(code.keys() & page.keys()):
        if code[key] != page[key]:
            fail(f"zel.conf(5): [{key[0]}] {key[1]} = '{page[key]}', the default is '{code[key]}'")
    print(f"zel.conf(5): {len(code)} keys in the code, {len(page)} in the page")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
