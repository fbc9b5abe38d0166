# -*- coding: utf-8 -*-
"""The fleet report's files: names for any host, files written whole with the
controller's umask, CSV cells that never start a spreadsheet formula and
read back as the value, row ids and exit-status words."""

import csv
import io
import json
import os
import stat

import pytest

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import fleet_files

LONG = "h" * 251
CYRILLIC = "компьютер-бухгалтерии-" * 2 + "ккккккк"  # 51 letters

# host -> its report's name under the folder (None: cut and hashed, checked
# apart).
NAMES = [
    ("pc-1", "hosts/pc-1.json"),
    ("pc_1.example.org", "hosts/pc_1.example.org.json"),
    ("pc 1", "hosts/pc%201.json"),
    ("pc/../1", "hosts/pc%2F..%2F1.json"),
    ("..", "hosts/%2E..json"),
    (".hidden", "hosts/%2Ehidden.json"),
    ("a~b", "hosts/a%7Eb.json"),
    ("пк", "hosts/%D0%BF%D0%BA.json"),
    (LONG, None),
    (CYRILLIC, None),
]


@pytest.mark.parametrize("host, name", NAMES)
def test_report_names_are_safe_and_distinct(host, name, tmp_path):
    got = fleet_files.report_name(host)
    if name is not None:
        assert got == name
    file_name = got.split("/", 1)[1]
    assert "/" not in file_name and not file_name.startswith(".")
    assert len(fleet_files.report_name(host, "unreadable.json").encode()) < 200
    # The file can be made, whatever the name's length or script.
    fleet_files.make_folders(tmp_path)
    fleet_files.write_whole(tmp_path, got, "{}")
    assert (tmp_path / got).read_text() == "{}"


def test_long_names_differ_by_their_hash():
    names = {fleet_files.report_name(host) for host in (LONG, LONG + "x", "x" + LONG, CYRILLIC, CYRILLIC + "к")}
    assert len(names) == 5
    assert all("~" in n for n in names)


# umask -> the mode of a written file
MODES = [(0o022, 0o640), (0o027, 0o640), (0o077, 0o600), (0o000, 0o640)]


@pytest.mark.parametrize("umask, mode", MODES)
def test_files_take_the_umask(umask, mode, tmp_path):
    old = os.umask(umask)
    try:
        fleet_files.write_whole(tmp_path, "report.json", "{}")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "report.json").stat().st_mode) == mode
    # Nothing but the file is left behind.
    assert [p.name for p in tmp_path.iterdir()] == ["report.json"]


def test_undecodable_bytes_go_back_as_they_came(tmp_path):
    text = b"{\"x\": \"\xff\"}".decode("utf-8", "surrogateescape")
    fleet_files.write_whole(tmp_path, "r.json", text)
    assert (tmp_path / "r.json").read_bytes() == b"{\"x\": \"\xff\"}"
    fleet_files.write_whole(tmp_path, "s.json", "\ud800")
    assert (tmp_path / "s.json").read_bytes() == b"\\ud800"


# value -> the cell as a spreadsheet reads it (OWASP's rule: a leading
# apostrophe before =, +, -, @, TAB and CR, also after blanks and line breaks).
CELLS = [
    ("=HYPERLINK(\"http://x\",\"disk\")", "'=HYPERLINK(\"http://x\",\"disk\")"),
    (" =HYPERLINK(\"http://x\",\"disk\")", "' =HYPERLINK(\"http://x\",\"disk\")"),
    ("\n=1+1", "'\n=1+1"),
    ("\r\n  @SUM(A1)", "'\r\n  @SUM(A1)"),
    ("\u00a0+1", "'\u00a0+1"),
    ("\uff1d1+1", "'\uff1d1+1"),
    ("+7 495 000", "'+7 495 000"),
    ("-2+3", "'-2+3"),
    ("@SUM(A1)", "'@SUM(A1)"),
    ("\t=1", "'\t=1"),
    ("\tplain", "'\tplain"),
    ("\r=1", "'\r=1"),
    ("WS10=SM2A", "WS10=SM2A"),
    ("disk -2", "disk -2"),
    ("   ", "   "),
    ("", ""),
    (None, ""),
    (8, "8"),
    # Lists as JSON arrays: an item with "; ", a comma, a quote or a line
    # break splits back exactly, and the array's "[" starts no formula.
    (["a; b", "c,d", "e\"f", "g\nh", "=1"], "[\"a; b\", \"c,d\", \"e\\\"f\", \"g\\nh\", \"=1\"]"),
    ([], "[]"),
]


@pytest.mark.parametrize("value, cell", CELLS)
def test_cells_start_no_formula_and_read_back(value, cell):
    got = fleet_files.csv_cell(value)
    assert got == cell
    text = io.StringIO()
    csv.writer(text).writerow(["host", got])
    back = next(csv.reader(io.StringIO(text.getvalue())))[1]
    if isinstance(value, list):
        assert json.loads(back) == value
    else:
        assert back == cell


# host -> its row's id.
IDS = [
    ("pc-1", "host-pc-1"),
    ("pc 1", "host-pc_20_1"),
    ("pc_1", "host-pc_5f_1"),
    ("пк.1", "host-_43f__43a__2e_1"),
]


@pytest.mark.parametrize("host, element", IDS)
def test_row_ids(host, element):
    assert fleet_files.element_id(host) == element


# exit status -> its words in the page.
EXIT_WORDS = [
    (None, ""),
    (0, "no finding (0)"),
    (8, "a field does not match or is not stored (8)"),
    (20, "a system tool failed; a system value is empty or unknown (20)"),
    (3, "command line not understood; module not found or a file unreadable (3)"),
    (40, "a field does not match or is not stored; an output could not be written (40)"),
    (64, "every difference is an accepted one (64)"),
    (96, "an output could not be written; every difference is an accepted one (96)"),
    (128, "unknown (128)"),
]


@pytest.mark.parametrize("status, words", EXIT_WORDS)
def test_exit_words(status, words):
    assert fleet_files.exit_words(status) == words


# value -> as the page shows it: control characters as mm-tool escapes them.
VISIBLE = [
    ("WS10SM2A", "WS10SM2A"),
    ("WS10SM2A\n", "WS10SM2A\\n"),
    ("a\tb\rc\\d", "a\\tb\\rc\\\\d"),
    ("\x1b[31m\x07\x00", "\\e[31m\\x07\\0"),
    ("\x7f\x85", "\\x7f\\x85"),
    ("Серийный номер", "Серийный номер"),
    (None, ""),
    # A terminal's title, a bell, a control sequence introducer in C1.
    ("\x1b]0;owned\x07\x9b2J", "\\e]0;owned\\x07\\x9b2J"),
    # Text turned round, isolated, hidden or marked invisibly.
    ("ok\u202edcba\u202c", "ok\\u202edcba\\u202c"),
    ("\u2066x\u2069\u2067\u2068", "\\u2066x\\u2069\\u2067\\u2068"),
    ("WS10\u200bSM2A\u200c\u200d\u200e\u200f\ufeff", "WS10\\u200bSM2A\\u200c\\u200d\\u200e\\u200f\\ufeff"),
]


@pytest.mark.parametrize("value, shown", VISIBLE)
def test_invisible_characters_are_shown(value, shown):
    assert fleet_files.visible(value) == shown


def test_each_csv_column_holds_its_own_value():
    # Every value differs, so a column written under another's name shows.
    last = {"result": "mismatch", "checked": "2026-12-01T08:00:00Z", "report": "hosts/pc-1.json",
            "findings": [{"key": "Disk (Serial Number)", "status": "mismatch", "stored": "A", "system": "B",
                          "missing": ["A"], "unexpected": ["B"]},
                         {"key": "Dev_name", "status": "accepted", "stored": "C", "system": "D"}],
            "acceptances": []}
    row = {"host": "pc-1", "result": "unreachable", "exit_status": None, "checked": "2026-12-03T08:00:00Z",
           "error": "ssh: refused", "seen": "2026-12-02T08:00:00Z", "stale": False, "since": "2026-12-03T07:00:00Z",
           "changed": True, "previous_result": "mismatch", "changed_fields": ["Dev_name"],
           "host_time": "2026-12-03T09:00:00Z", "last_check": last}
    table = list(csv.DictReader(io.StringIO(fleet_files.csv_text([row]))))
    assert table == [{
        "host": "pc-1", "result": "unreachable", "exit_status": "", "checked": "2026-12-03T08:00:00Z",
        "mismatched_fields": '["Disk (Serial Number)"]', "missing": '["A"]', "unexpected": '["B"]',
        "error": "ssh: refused", "last_result": "mismatch", "last_checked": "2026-12-01T08:00:00Z",
        "seen": "2026-12-02T08:00:00Z", "stale": "false", "since": "2026-12-03T07:00:00Z", "changed": "true",
        "previous_result": "mismatch", "accepted_fields": '["Dev_name"]', "acceptances": "[]",
        "changed_fields": '["Dev_name"]', "host_time": "2026-12-03T09:00:00Z"}]
    assert list(table[0]) == list(fleet_files.COLUMNS)
