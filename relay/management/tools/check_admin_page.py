#!/usr/bin/python3
"""Static checks of the admin page's files, without a browser.

Usage: check_admin_page.py PAGE_DIR

- Every catalog row of i18n.js holds a non-empty text for every language, and
  no source text appears twice.
- Every Chinese text of index.html (text nodes, "placeholder", "aria-label")
  and every Chinese string literal of app.js is a source text of the catalog.
- The catalogs of languages written in Latin or Cyrillic script hold no Han
  character.
- The document has no inline script or style, no style attribute and no
  inline handler; both scripts are deferred, i18n.js first; its language is
  "zh-CN". No script writes markup from strings.
- The logos are 36x36 PNG images.
Prints one line per fault and exits 1 when there is any.
"""
import html.parser
import json
import os
import re
import struct
import sys

HAN = re.compile(r"[\u3400-\u9fff]")
LANGUAGES = ["en", "de", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh-Hant"]
NO_HAN = {"en", "de", "es", "fr", "it", "pt", "ru"}

page = sys.argv[1]
faults = []


def read(name):
    with open(os.path.join(page, name), encoding="utf-8") as f:
        return f.read()


def catalog_rows(source):
    start = source.index("const rows = [")
    end = source.index("\n  ];", start)
    return json.loads(source[start + len("const rows = "):end + len("\n  ]")])


rows = catalog_rows(read("i18n.js"))
sources = set()
for row in rows:
    if len(row) != 1 + len(LANGUAGES) or not all(isinstance(x, str) and x.strip() == x and x for x in row):
        faults.append(f"catalog row incomplete or untrimmed: {row!r}")
        continue
    if row[0] in sources:
        faults.append(f"source text twice: {row[0]}")
    sources.add(row[0])
    for name, text in zip(LANGUAGES, row[1:]):
        if name in NO_HAN and HAN.search(text):
            faults.append(f"{name} text holds a Han character: {text}")


class document(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.texts, self.scripts, self.stack, self.lang = [], [], [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.stack.append(tag)
        if tag == "html":
            self.lang = a.get("lang")
        if tag == "script":
            if "src" not in a or "defer" not in a:
                faults.append(f"script without src or defer: {a}")
            self.scripts.append(a.get("src"))
        if tag == "style":
            faults.append("inline style element")
        for k, v in attrs:
            if k == "style" or k.startswith("on"):
                faults.append(f"attribute {k} on <{tag}>")
            if k in ("placeholder", "aria-label") and v and HAN.search(v):
                self.texts.append(v.strip())

    def handle_endtag(self, tag):
        if self.stack and self.stack[-1] == tag:
            self.stack.pop()

    def handle_data(self, data):
        if self.stack and self.stack[-1] == "script" and data.strip():
            faults.append("inline script")
        if HAN.search(data):
            self.texts.append(data.strip())


doc = document()
doc.feed(read("index.html"))
if doc.lang != "zh-CN":
    faults.append(f"document language {doc.lang!r}")
if doc.scripts != ["/admin/i18n.js", "/admin/app.js"]:
    faults.append(f"scripts {doc.scripts}")

literals = [m.group(1) for m in re.finditer(r"'((?:[^'\\\n]|\\.)*)'", read("app.js"))]
for text in doc.texts + [x for x in literals if HAN.search(x)]:
    if text not in sources:
        faults.append(f"not in the catalog: {text}")

for name in ("app.js", "i18n.js"):
    code = read(name)
    for sink in ("innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function"):
        if sink in code:
            faults.append(f"{name} uses {sink}")
if not re.search(r"^'use strict';$", read("app.js"), re.M):
    faults.append("app.js is not in strict mode")

for name in ("logo-light.png", "logo-dark.png"):
    with open(os.path.join(page, name), "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR" or struct.unpack(">II", head[16:24]) != (36, 36):
        faults.append(f"{name} is not a 36x36 PNG")

for fault in faults:
    print("FAIL:", fault)
print(f"admin page: {len(rows)} source texts, {len(faults)} faults")
sys.exit(1 if faults else 0)
