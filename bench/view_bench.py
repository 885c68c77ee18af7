# SPDX-License-Identifier: MIT
"""The benchmark of xferdb view: for databases of 10^3, 10^5 and 10^6 records,
the time the tool takes to write the page, the page's size, and the time
headless Chromium takes to open it from disk until its script has drawn
everything (and the part of that the page's own clock counts from the start
of the navigation). Measured, never asserted.

    python3 bench/view_bench.py --tool build/tools/xferdb [--sizes 1000,100000]
                                [--out DIR] [--runs N] [--screenshot PNG]

Each database has objects of four types, each object three attributes of 8
to 64 bytes of text, and one attribute in twenty deleted (a free slot), so a
quarter of the records are object records. The files are written directly in
the file format, the way the library writes them. --out keeps the databases,
pages and a screenshot of each page (default: a temporary folder, removed).
--screenshot also makes a page of 2,000 records, clicks its first object and
saves a screenshot of the whole page (the README's, docs/view.png).
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
import chromium  # noqa: E402

OBJECT = 0xFFFFFFFF
HEADER = b"Morvanel Xfer DB" + struct.pack("<HH", 148, 0x0100) + bytes(128)


def make_database(path, records):
    """About `records` records: per object its object record and three
    attributes, one attribute in twenty deleted."""
    rng = random.Random(records)
    pack = struct.Struct("<HHHIIII").pack
    words = [w.encode() for w in "alpha beta gamma delta epsilon zeta theta kappa lambda sigma".split()]
    parts = [HEADER]
    count = 0
    objects = 0
    next_id = {}
    while count < records:
        object_type = 1 + objects % 4
        objects += 1
        object_id = next_id.get(object_type, 0) + 1
        next_id[object_type] = object_id
        parts.append(pack(0x5BFB, 22, 0, object_type, object_id, OBJECT, 0))
        count += 1
        for attribute in (1, 2, 3):
            if count >= records:
                break
            value = b" ".join(rng.choice(words) for _ in range(rng.randint(1, 8)))[:64]
            if rng.random() < 0.05:
                parts.append(pack(0x5BFB, 22, 1, 0, 0, 0, len(value)) + bytes(len(value)))
            else:
                parts.append(pack(0x5BFB, 22, 0, object_type, object_id, attribute, len(value)) + value)
            count += 1
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the xferdb program")
    parser.add_argument("--sizes", default="1000,100000,1000000", help="record counts, comma-separated")
    parser.add_argument("--out", help="keep the files here")
    parser.add_argument("--runs", type=int, default=3, help="openings of each page (the best counts)")
    parser.add_argument("--screenshot", help="a PNG of a page of 2,000 records with an object chosen")
    args = parser.parse_args()
    browser_path = chromium.find_chromium()
    if browser_path is None:
        sys.exit("view_bench: no chromium found (install Debian's chromium, or set XFERDB_CHROMIUM)")
    folder = args.out or tempfile.mkdtemp(prefix="xferdb-view-bench-")
    os.makedirs(folder, exist_ok=True)
    rows = []
    try:
        for records in [int(s) for s in args.sizes.split(",")]:
            db = os.path.join(folder, "view-%d.xdb" % records)
            page = os.path.join(folder, "view-%d.html" % records)
            make_database(db, records)
            start = time.monotonic()
            subprocess.run([args.tool, "view", "--force", "--quiet", db, page], check=True,
                           stdout=subprocess.DEVNULL)
            write_seconds = time.monotonic() - start
            opens, own = [], []
            for _ in range(args.runs):
                # A fresh browser each time: nothing cached from the run before.
                with chromium.Browser(browser_path) as browser:
                    opens.append(browser.open(page, "document.body && document.body.dataset.state === 'ready'",
                                              timeout=300))
                    own.append(int(browser.evaluate("document.body.dataset.loadMs")))
                    errors = browser.evaluate("document.getElementById('script-errors').textContent")
                    if errors:
                        sys.exit("view_bench: the page of %d records reports: %s" % (records, errors))
                    if args.out:
                        browser.screenshot(os.path.join(folder, "view-%d.png" % records))
            rows.append((records, os.path.getsize(db), os.path.getsize(page), write_seconds, min(opens),
                         min(own) / 1000))
            print("%9d records: database %6.1f MB, page %6.1f MB, written in %5.2f s, opened in %5.2f s"
                  " (page clock %5.2f s)" % (records, rows[-1][1] / 1e6, rows[-1][2] / 1e6, write_seconds,
                                             rows[-1][4], rows[-1][5]), flush=True)
        if args.screenshot:
            db = os.path.join(folder, "view-screenshot.xdb")
            page = os.path.join(folder, "view-screenshot.html")
            make_database(db, 2000)
            subprocess.run([args.tool, "view", "--force", "--quiet", db, page], check=True,
                           stdout=subprocess.DEVNULL)
            with chromium.Browser(browser_path, width=1280, height=900) as browser:
                browser.open(page, "document.body && document.body.dataset.state === 'ready'")
                browser.evaluate("document.getElementById('file-name').textContent = 'example.xdb'")
                browser.click_element("#objects-table tbody tr:nth-child(3)")
                box = browser.evaluate("(() => { const c = document.getElementById('map-canvas');"
                                       " c.scrollIntoView(); const r = c.getBoundingClientRect();"
                                       " return [r.left, r.top, r.width, r.height]; })()")
                browser.click(box[0] + box[2] * 0.62, box[1] + box[3] / 2)
                browser.evaluate("window.scrollTo(0, 0)")
                browser.screenshot(args.screenshot)
            print("screenshot: %s" % args.screenshot)
    finally:
        if not args.out:
            shutil.rmtree(folder, ignore_errors=True)
    print()
    print("| records | database | page | `xferdb view` | open in headless Chromium |")
    print("|---:|---:|---:|---:|---:|")
    for records, db_size, page_size, write_seconds, open_seconds, _ in rows:
        print("| %s | %.1f MB | %.1f MB | %.2f s | %.2f s |" % (
            format(records, ","), db_size / 1e6, page_size / 1e6, write_seconds, open_seconds))


if __name__ == "__main__":
    main()
