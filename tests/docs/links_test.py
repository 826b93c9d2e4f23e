#!/usr/bin/env python3
"""Every relative link of the documents points to a file that exists, and a
link to a heading (FILE.md#heading) to a heading that file has.

usage: links_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys


def anchors(path):
    text = re.sub(r"```.*?```", "", open(path, encoding="utf-8").read(), flags=re.S)
    # As the usual Markdown renderers name headings: lower case, punctuation dropped, blanks to hyphens.
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.*)$", text, flags=re.M)}


root = sys.argv[1]
documents = [os.path.join(root, "README.md"), os.path.join(root, "bench", "README.md")]
documents += sorted(glob.glob(os.path.join(root, "docs", "*.md")))
failures, links = 0, 0
for doc in documents:
    shown = os.path.relpath(doc, root)
    if not os.path.exists(doc):
        print(f"FAIL: {shown} is missing")
        failures += 1
        continue
    text = open(doc, encoding="utf-8").read()
    # Code spans and blocks hold examples, not links.
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    text = re.sub(r"`[^`\n]*`", "", text)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue
        links += 1
        file_part, _, heading = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(doc), file_part)) if file_part else doc
        if not os.path.exists(path):
            print(f"FAIL: {shown}: {target} does not exist")
            failures += 1
        elif heading and path.endswith(".md") and heading not in anchors(path):
            print(f"FAIL: {shown}: {target}: no such heading")
            failures += 1
print(f"{links} relative links in {len(documents)} documents")
sys.exit(1 if failures else 0)
