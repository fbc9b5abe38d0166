# -*- coding: utf-8 -*-
"""The fleet report's files on the controller: each host's kept reports under
a name safe for any host name, every file written whole and private, the CSV
with spreadsheet formulas disarmed, and the page."""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import json
import os
import re
import secrets

from jinja2 import Environment, FileSystemLoader

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import fleet_rows, host_report

HOSTS = "hosts"
STATE = "fleet-report.json"
CSV = "fleet-report.csv"
PAGE = "fleet-report.html"
# Serial numbers are in every file: group-readable at most, less as the
# controller's umask says.
FILE_MODE = 0o640
FOLDER_MODE = 0o750

# An encoded host name longer than this is cut and told apart by a hash, so
# that a name with its suffix stays far below the 255 bytes a file name may
# have, whatever script the host name is in.
MAX_NAME = 100
KEPT_NAME = 64
SAFE = re.compile(r"[A-Za-z0-9_.-]")

# New columns go last, so that scripts reading columns by position still work.
COLUMNS = ("host", "result", "exit_status", "checked", "mismatched_fields", "missing", "unexpected", "error",
           "last_result", "last_checked", "seen", "stale", "since", "changed", "previous_result", "accepted_fields",
           "acceptances", "changed_fields", "host_time")
# What spreadsheets run as a formula (OWASP's list, and the full-width forms
# some of them take alike) when it starts a cell, leading blanks and line
# breaks skipped.
FORMULA_STARTS = ("=", "+", "-", "@", "\uff1d", "\uff0b", "\uff0d", "\uff20")
CONTROL_STARTS = ("\t", "\r")


# A completed check's report, the evidence a later failed attempt leaves in
# place, and the latest report of a check that could not be done.
REPORT_KINDS = ("json", "unreadable.json")


def report_name(host, kind="json"):
    """The host's report file under hosts/: the name with every byte but
    letters, digits, '_', '-' and an inner '.' written as %XX, a long one cut
    and followed by '~' and a hash of the whole name, which no encoded name
    holds otherwise."""
    encoded = "".join(c if SAFE.fullmatch(c) and not (i == 0 and c == ".") else _percent(c)
                      for i, c in enumerate(host))
    if len(encoded) > MAX_NAME:
        cut = encoded[:KEPT_NAME]
        cut = cut[:cut.rfind("%")] if "%" in cut[-2:] else cut
        digest = hashlib.sha256(host.encode("utf-8", "surrogatepass")).hexdigest()[:16]
        encoded = f"{cut}~{digest}"
    return f"{HOSTS}/{encoded}.{kind}"


def _percent(c):
    return "".join(f"%{b:02X}" for b in c.encode("utf-8", "surrogatepass"))


def write_whole(folder, name, text):
    """Writes folder/name whole (a reader never sees half of it) with at most
    FILE_MODE, as the umask allows."""
    path = os.path.join(folder, name)
    temporary = os.path.join(os.path.dirname(path), f".{secrets.token_hex(8)}.tmp")
    handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, FILE_MODE)
    try:
        with os.fdopen(handle, "wb") as f:
            f.write(encoded(text))
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def remove_reports(folder, host):
    """Removes the host's kept reports: only a prune does."""
    for kind in REPORT_KINDS:
        path = os.path.join(folder, report_name(host, kind))
        if os.path.exists(path):
            os.unlink(path)


def encoded(text):
    """The text as UTF-8; bytes a host sent undecoded go back as they came."""
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace")


def make_folders(folder):
    os.makedirs(os.path.join(folder, HOSTS), mode=FOLDER_MODE, exist_ok=True)


def visible(value):
    """The text with control, direction and invisible format characters
    escaped as mm-tool shows them, so that values differing only in them
    look different and none can hide, reorder or restyle what follows."""
    if value is None:
        return ""
    out = []
    for c in str(value):
        u = ord(c)
        if c in _ESCAPES:
            out.append(_ESCAPES[c])
        elif u < 0x20 or 0x7F <= u < 0xA0:
            out.append(f"\\x{u:02x}")
        elif any(low <= u <= high for low, high in _INVISIBLE):
            out.append(f"\\u{u:04x}")
        else:
            out.append(c)
    return "".join(out)


_ESCAPES = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\x1b": "\\e", "\0": "\\0"}
# Zero-width and direction marks, embeddings, overrides and isolates, the
# byte order mark and the line and paragraph separators.
_INVISIBLE = ((0x200B, 0x200F), (0x2028, 0x202E), (0x2060, 0x2069), (0xFEFF, 0xFEFF))


def exit_words(status):
    """The exit status as the bits it holds, named, with the number beside."""
    if status is None:
        return ""
    if status == 0:
        return "no finding (0)"
    words = [name for bit, name in host_report.EXIT_BITS if status & bit]
    return f"{'; '.join(words) or 'unknown'} ({status})"


def element_id(host):
    """An id for the host's row made of letters, digits and '-' only: any
    other character is written as _HEX_, so two hosts never share one."""
    return "host-" + "".join(
        c if c.isascii() and (c.isalnum() or c == "-") else f"_{ord(c):x}_" for c in host)


def csv_cell(value):
    """A cell that reads back as the value: lists as JSON arrays, and a text
    a spreadsheet would run as a formula behind a leading apostrophe."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return json.dumps(value, ensure_ascii=False)
    text = str(value)
    armed = text.startswith(CONTROL_STARTS) or text.lstrip().startswith(FORMULA_STARTS)
    return "'" + text if armed else text


def csv_text(rows):
    table = io.StringIO()
    writer = csv.DictWriter(table, fieldnames=COLUMNS)
    writer.writeheader()
    for row in rows:
        writer.writerow({name: csv_cell(value) for name, value in csv_values(row).items()})
    return table.getvalue()


def csv_values(row):
    """The row's CSV columns: the attempt's state and words, the findings and
    acceptances of the last completed check."""
    last = row["last_check"] or {}
    findings = last.get("findings", [])
    # Only a field read on both sides has items that differ; an accepted
    # difference is no mismatch.
    compared = [f for f in findings if f["status"] in ("mismatch", "not_stored")]
    return {
        "host": row["host"], "result": row["result"], "exit_status": row["exit_status"], "checked": row["checked"],
        "mismatched_fields": [f["key"] for f in findings if f["status"] != "accepted"],
        "missing": [i for f in compared for i in f.get("missing", [])],
        "unexpected": [i for f in compared for i in f.get("unexpected", [])],
        "error": row["error"], "last_result": last.get("result"), "last_checked": last.get("checked"),
        "seen": row["seen"], "stale": row["stale"], "since": row["since"], "changed": row["changed"],
        "previous_result": row["previous_result"],
        "accepted_fields": [f["key"] for f in findings if f["status"] == "accepted"],
        "acceptances": last.get("acceptances", []),
        "changed_fields": row["changed_fields"], "host_time": row["host_time"],
    }


def page_text(state):
    """The page of a state document: one file, its style and its one small
    script inline, nothing fetched."""
    here = os.path.dirname(os.path.abspath(__file__))
    environment = Environment(loader=FileSystemLoader(here), autoescape=True, keep_trailing_newline=True,
                              trim_blocks=True, lstrip_blocks=True)
    environment.filters.update(exit_words=exit_words, element_id=element_id, visible=visible)
    environment.tests["russian"] = lambda text: bool(CYRILLIC.search(str(text or "")))
    rows = state["hosts"]
    fresh = [row for row in rows if not row["stale"]]
    known = [row for row in fresh if fleet_rows.known_mismatch(row)]
    sections = [(r, [row for row in fresh if row["result"] == r.name and row not in known]) for r in fleet_rows.RESULTS]
    acceptances = [(row, a) for row in rows for a in (row["last_check"] or {}).get("acceptances", [])]
    with open(os.path.join(here, "fleet-report.js"), encoding="utf-8") as f:
        script = f.read()
    digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode("ascii")
    return environment.get_template("fleet-report.html.j2").render(
        results=fleet_rows.RESULTS, by_name=fleet_rows.BY_NAME, sections=sections, known=known,
        stale=[row for row in rows if row["stale"]], changed=[row for row in fresh if row["changed"] is True],
        acceptances=acceptances, acceptance_states=ACCEPTANCE_STATES, counts=state["counts"], status=state["status"],
        run=state["run"], hosts=len(rows), written=state["written"], open_rows=OPEN_ROWS, always_open=ALWAYS_OPEN,
        script=script, script_digest=digest, skew=int(fleet_rows.CLOCK_SKEW.total_seconds() // 60))


CYRILLIC = re.compile("[\u0400-\u04ff]")
# An acceptance's state in words, and its colour: in force as the accepted
# result's; ended, it no longer quiets anything; one that no longer applies
# waits to be removed.
ACCEPTANCE_STATES = {
    "used": ("in force", fleet_rows.BY_NAME["accepted"].colour),
    "expired": ("ended: counts as a mismatch again", fleet_rows.BY_NAME["mismatch"].colour),
    "no_longer_applies": ("no longer applies: remove it", fleet_rows.BY_NAME["unreadable"].colour),
}
# A section longer than this starts folded: 500 matches would bury the rest.
# The bad news never is: changed hosts, mismatches (also those behind a host
# unreachable since) and hosts that could not be checked.
OPEN_ROWS = 50
ALWAYS_OPEN = ("changed", "mismatch", "known-mismatch", "unreadable")
