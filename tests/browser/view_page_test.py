# SPDX-License-Identifier: MIT
"""xferdb view's page in a real browser: headless Chromium opens pages made
from hand-built files and the test reads the rendered DOM through the
DevTools protocol: the summary's figures, the problems as xferdb check words
them, the objects table and its pages and filters, the attributes of an
object clicked with the mouse (values as hex and text, never as markup), the
file map's records, what a click on it names and its zoom, the free-space
chart, no script error, and nothing fetched but the page itself. A screenshot of each page is kept in the artefact folder.

    XFERDB_TOOL=build/tools/xferdb python3 tests/browser/view_page_test.py

XFERDB_VIEW_ARTEFACTS names the artefact folder (default: a temporary one);
XFERDB_CHROMIUM the browser. Exits 77 (skipped) when no browser is found.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium  # noqa: E402

OBJECT = 0xFFFFFFFF
READY = "document.body && document.body.dataset.state === 'ready'"


def file_header(header_size=148):
    return b"Morvanel Xfer DB" + struct.pack("<HH", header_size, 0x0100) + bytes(128)


def record(object_type, object_id, attribute, data=b"", flags=0, header_size=22):
    head = struct.pack("<HHHIIII", 0x5BFB, header_size, flags, object_type, object_id, attribute,
                       len(data))
    return head + bytes(0xEE for _ in range(header_size - 22)) + data


def deleted(size):
    return record(0, 0, 0, bytes(size), flags=1)


EVERY_BYTE = bytes(range(256))
SCRIPT = b"</script><script>window.fromTheFile = 1</script><!--"
MARKUP = b'<img src=x onerror="window.fromTheFile = 2">&amp;'


def mixed_image():
    """Two types, a value of every byte, values of script and markup, an
    empty value, free slots of two sizes, an object without attributes, and
    two warnings of check: a record header_size of 30 and attributes without
    their object."""
    return (file_header() + record(2, 1, OBJECT) + record(2, 1, 10, EVERY_BYTE) +
            record(2, 1, 11, SCRIPT) + deleted(7) + record(2, 7, OBJECT) + record(2, 7, 4, MARKUP) +
            record(2, 7, 5) + record(3, 1, OBJECT) + record(5, 9, 3, b"ok", header_size=30) +
            deleted(7) + deleted(2))


def many_objects_image():
    """250 objects of type 4; each has attribute 1 (its id as text), every
    tenth also attribute 2."""
    parts = [file_header()]
    for i in range(1, 251):
        parts.append(record(4, i, OBJECT))
        parts.append(record(4, i, 1, str(i).encode()))
        if i % 10 == 0:
            parts.append(record(4, i, 2, b"x"))
    return b"".join(parts)


class ViewPageInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = os.environ.get("XFERDB_TOOL")
        if not cls.tool:
            raise unittest.SkipTest("XFERDB_TOOL is not set")
        cls.scratch = tempfile.TemporaryDirectory(prefix="xferdb-view-")
        cls.artefacts = os.environ.get("XFERDB_VIEW_ARTEFACTS") or cls.scratch.name
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.browser = chromium.Browser(chromium.find_chromium())

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.scratch.cleanup()

    def make_page(self, name, image):
        db = os.path.join(self.scratch.name, name + ".xdb")
        with open(db, "wb") as f:
            f.write(image)
        page = os.path.join(self.scratch.name, name + ".html")
        subprocess.run([self.tool, "view", "--force", "--quiet", db, page], check=True,
                       stdout=subprocess.DEVNULL)
        self.browser.events.clear()
        self.browser.open(page, READY)
        self.page_url = "file://" + os.path.abspath(page)
        return db

    def js(self, expression):
        return self.browser.evaluate(expression)

    def rows(self, selector, fields):
        """The data attributes of the rows matching selector."""
        return self.js("[...document.querySelectorAll(%r)].map(r => [%s])" % (
            selector, ", ".join("r.dataset.%s" % f for f in fields)))

    def assert_no_script_error(self):
        """No script error, and nothing fetched but the page itself."""
        self.assertEqual(self.browser.requested_urls(), [self.page_url])
        self.assertEqual(self.js("document.getElementById('script-errors').textContent"), "")
        self.assertIsNone(self.js("document.body.dataset.errors || null"))
        self.assertEqual(self.browser.console_errors(), [])

    def test_mixed_file(self):
        db = self.make_page("mixed", mixed_image())
        image_length = len(mixed_image())

        figures = {k: self.js("document.getElementById('sum-%s').dataset.value" % k)
                   for k in ("length", "signature", "records", "live", "deleted", "objects", "attributes",
                             "value-bytes", "free-bytes", "orphans", "largest", "problems")}
        self.assertEqual(figures, {
            "length": str(image_length), "signature": "Morvanel Xfer DB", "records": "11", "live": "8", "deleted": "3",
            "objects": "3", "attributes": "5",
            "value-bytes": str(256 + len(SCRIPT) + len(MARKUP) + 2), "free-bytes": str(29 + 29 + 24),
            "orphans": "1", "largest": "256", "problems": "2"})
        self.assertIn("attribute 10 of object (2, 1) at offset 170",
                      self.js("document.getElementById('sum-largest').textContent"))
        self.assertEqual(self.rows("#types-table tbody tr", ["type", "count"]), [["2", "2"], ["3", "1"]])

        # The problems are check's, in its words and order.
        check = subprocess.run([self.tool, "check", db], stdout=subprocess.PIPE, text=True).stdout
        expected = [line for line in check.splitlines() if line.startswith(("warning at", "error at"))]
        self.assertEqual(len(expected), 2)
        self.assertEqual(self.js("[...document.querySelectorAll('#problems li')].map(l => l.textContent)"),
                         expected)

        # Objects in walk order: nearest the end of the file first.
        self.assertEqual(self.rows("#objects-table tbody tr", ["type", "id", "attributes", "bytes"]),
                         [["2", "7", "2", str(len(MARKUP))], ["2", "1", "2", str(256 + len(SCRIPT))],
                          ["3", "1", "0", "0"]])

        # A real click on object (2, 1): its attributes in walk order.
        self.browser.click_element('#objects-table tbody tr[data-id="1"][data-type="2"]')
        self.assertEqual(self.js("document.getElementById('detail-title').textContent"), "object (2, 1)")
        self.assertEqual(self.rows("#attributes-table tbody tr", ["attribute", "size"]),
                         [["11", str(len(SCRIPT))], ["10", "256"]])
        # The script text is shown as text and has run nowhere.
        text_11 = self.js("document.querySelector('#attributes-table tr[data-attribute=\"11\"] pre.text')"
                          ".textContent.replace(/\\n/g, '')")
        self.assertEqual(text_11, SCRIPT.decode())
        self.assertEqual(self.js("document.scripts.length"), 2)
        self.assertIsNone(self.js("window.fromTheFile || null"))
        # The 256-byte value is folded to 4 rows of 16 until asked for all.
        hex_10 = "document.querySelector('#attributes-table tr[data-attribute=\"10\"] pre.hex').textContent"
        self.assertEqual(self.js(hex_10 + ".split('\\n').length"), 4)
        self.browser.click_element('#attributes-table tr[data-attribute="10"] button')
        lines = self.js(hex_10 + ".split('\\n')")
        self.assertEqual(len(lines), 16)
        self.assertEqual(lines[0], "0000  " + " ".join("%02X" % b for b in range(16)))
        self.assertEqual(lines[15], "00F0  " + " ".join("%02X" % b for b in range(240, 256)))
        text_lines = self.js("document.querySelector('#attributes-table tr[data-attribute=\"10\"] pre.text')"
                             ".textContent.split('\\n')")
        self.assertEqual(text_lines[2], "".join(chr(b) for b in range(0x20, 0x30)))
        self.assertEqual(text_lines[0], "." * 16)
        self.assertEqual(text_lines[15], "." * 16)

        # Object (2, 7): the markup value as text; no element made from it.
        self.browser.click_element('#objects-table tbody tr[data-id="7"]')
        self.assertEqual(self.js("document.querySelector('#attributes-table tr[data-attribute=\"4\"] pre.text')"
                                 ".textContent.replace(/\\n/g, '')"), MARKUP.decode())
        self.assertEqual(self.js("document.querySelectorAll('#object-detail img, #object-detail script').length"), 0)

        # The map: every record, counted by kind; a click names the record at
        # that offset and opens its object.
        self.assertEqual(self.js("document.getElementById('map-canvas').dataset.records"), "11")
        legend = dict(self.rows("#map-legend > span", ["kind", "count"]))
        self.assertEqual(legend, {"file header": "1", "object record": "3",
                                  "attribute": "5", "deleted record": "3", "damaged stretch": "0"})
        box = self.js("(() => { const c = document.getElementById('map-canvas'); c.scrollIntoView();"
                      " const r = c.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()")
        x = box[0] + box[2] * 300 / image_length  # inside attribute 10 (bytes 170 to 447)
        self.browser.click(x, box[1] + box[3] / 2)
        info = self.js("document.getElementById('map-info').textContent")
        self.assertIn("attribute: attribute 10 of object (2, 1)", info)
        self.assertIn("record at offset 170, data at 192, header 22 bytes, data 256 bytes, ends at 448", info)
        self.assertEqual(self.js("document.getElementById('detail-title').textContent"), "object (2, 1)")

        # The type filter.
        self.js("(() => { const e = document.getElementById('filter-type'); e.value = '3';"
                " e.dispatchEvent(new Event('change')); })()")
        self.assertEqual(self.rows("#objects-table tbody tr", ["type", "id"]), [["3", "1"]])

        # Free space by data size.
        self.assertEqual(self.rows("#free-table tbody tr", ["size", "count", "bytes"]),
                         [["2", "1", "24"], ["7", "2", "58"]])

        self.assert_no_script_error()
        self.browser.screenshot(os.path.join(self.artefacts, "view-mixed.png"))

    def test_pages_and_filters(self):
        self.make_page("many", many_objects_image())
        count = "document.getElementById('object-count').dataset.count"
        page = "document.getElementById('objects-page').textContent"
        ids = "[...document.querySelectorAll('#objects-table tbody tr')].map(r => Number(r.dataset.id))"
        self.assertEqual(self.js(count), "250")
        self.assertEqual(self.js(page), "page 1 of 5")
        self.assertEqual(self.js(ids), list(range(250, 200, -1)))
        for _ in range(4):
            self.browser.click_element("#objects-next")
        self.assertEqual(self.js(page), "page 5 of 5")
        self.assertEqual(self.js(ids), list(range(50, 0, -1)))
        self.assertTrue(self.js("document.getElementById('objects-next').disabled"))
        self.browser.click_element("#objects-prev")
        self.assertEqual(self.js(ids), list(range(100, 50, -1)))

        def set_filter(element, value):
            self.js("(() => { const e = document.getElementById(%r); e.value = %r;"
                    " e.dispatchEvent(new Event(%r)); })()" % (
                        element, value, "change" if element == "filter-type" else "input"))

        set_filter("filter-attribute", "2")
        self.assertEqual(self.js(count), "25")
        self.assertEqual(self.js(page), "page 1 of 1")
        self.assertEqual(self.js(ids), list(range(250, 0, -10)))
        set_filter("filter-attribute", "")
        set_filter("filter-id", "77")
        self.assertEqual(self.js(ids), [77])
        set_filter("filter-id", "251")
        self.assertEqual(self.js(count), "0")
        set_filter("filter-id", "77")
        self.browser.click_element('#objects-table tbody tr[data-id="77"]')
        self.assertEqual(self.js("document.querySelector('#attributes-table pre.text').textContent"), "77")
        self.assertEqual(self.js("document.getElementById('map-canvas').dataset.records"), str(250 * 2 + 25))

        # Zooming the map in around a clicked record, then out to the whole.
        length = len(many_objects_image())
        canvas = "document.getElementById('map-canvas').dataset"
        box_of_map = ("(() => { const c = document.getElementById('map-canvas'); c.scrollIntoView();"
                      " const r = c.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()")
        box = self.js(box_of_map)
        self.browser.click(box[0] + box[2] * 0.4, box[1] + box[3] / 2)
        record = self.js("document.getElementById('map-info').dataset.record")
        self.browser.click_element("#map-zoom-in")
        start, end = int(self.js(canvas + ".viewStart")), int(self.js(canvas + ".viewEnd"))
        self.assertEqual(end - start, round(length / 8))
        self.assertIn("bytes %s to %s of %s" % (format(start, ","), format(end - 1, ","), format(length, ",")),
                      self.js("document.getElementById('map-range').textContent"))
        box = self.js(box_of_map)
        self.browser.click(box[0] + box[2] / 2, box[1] + box[3] / 2)
        self.assertEqual(self.js("document.getElementById('map-info').dataset.record"), record)
        self.browser.click_element("#map-zoom-out")
        self.assertEqual([self.js(canvas + ".viewStart"), self.js(canvas + ".viewEnd")], ["0", str(length)])
        self.assertTrue(self.js("document.getElementById('map-whole').disabled"))
        self.assert_no_script_error()
        self.browser.screenshot(os.path.join(self.artefacts, "view-many.png"))

    def test_utf8_values_shown_as_text(self):
        values = {
            1: "café".encode(),
            2: "城市".encode(),
            3: "<b>café</b>&amp;<img src=x onerror=\"window.fromTheFile = 3\">".encode(),
            4: "a\u202eb\u0085c\u00a0d".encode(),  # a bidi override and a C1 control
            5: b"caf\xc3\xa9\xff",                     # not UTF-8 as a whole
            6: ("城" * 20).encode(),                    # 60 bytes, characters across rows
            7: b"\xed\xa0\x80",                        # a surrogate: not UTF-8
            8: b"\xc0\xaf",                             # an overlong form: not UTF-8
        }
        image = file_header() + record(6, 1, OBJECT) + b"".join(
            record(6, 1, a, v) for a, v in sorted(values.items(), reverse=True))
        self.make_page("utf8", image)
        self.browser.click_element('#objects-table tbody tr[data-id="1"][data-type="6"]')

        def text_of(attribute):
            return self.js("document.querySelector('#attributes-table tr[data-attribute=\"%d\"] pre.text')"
                           ".textContent" % attribute)

        self.assertEqual(text_of(1), "café")
        self.assertEqual(text_of(2), "城市")
        self.assertEqual(text_of(3).replace("\n", ""), values[3].decode())
        self.assertEqual(self.js("document.querySelectorAll('#object-detail b, #object-detail img').length"), 0)
        self.assertIsNone(self.js("window.fromTheFile || null"))
        self.assertEqual(text_of(4), "a.b.c\u00a0d")
        self.assertEqual(text_of(5), "caf...")
        # Each character on the row of its first byte: 6, 5, 5 and 4 of them.
        self.assertEqual(text_of(6).split("\n"), ["城" * 6, "城" * 5, "城" * 5, "城" * 4])
        self.assertEqual(text_of(7), "...")
        self.assertEqual(text_of(8), "..")
        self.assert_no_script_error()
        self.browser.screenshot(os.path.join(self.artefacts, "view-utf8.png"))

    def test_new_empty_database(self):
        self.make_page("empty", file_header())
        self.assertEqual(self.js("document.getElementById('sum-records').dataset.value"), "0")
        self.assertEqual(self.js("document.getElementById('object-count').dataset.count"), "0")
        self.assertEqual(self.js("document.getElementById('map-canvas').dataset.records"), "0")
        self.assertEqual(self.js("document.getElementById('sum-largest').textContent"), "none")
        self.assert_no_script_error()


if __name__ == "__main__":
    if chromium.find_chromium() is None:
        print("no chromium found (install Debian's chromium, or set XFERDB_CHROMIUM): skipped")
        sys.exit(77)
    unittest.main()
