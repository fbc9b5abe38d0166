# -*- coding: utf-8 -*-
"""The fleet report's files on the controller: each host's kept report under
a name safe for any host name, every file written whole and private, and
the CSV's cells with spreadsheet formulas disarmed."""

from __future__ import annotations

import hashlib
import json
import os
import re
import secrets

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import host_report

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

# What spreadsheets run as a formula (OWASP's list, and the full-width forms
# some of them take alike) when it starts a cell, leading blanks and line
# breaks skipped.
FORMULA_STARTS = ("=", "+", "-", "@", "\uff1d", "\uff0b", "\uff0d", "\uff20")
CONTROL_STARTS = ("\t", "\r")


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


def encoded(text):
    """The text as UTF-8; bytes a host sent undecoded go back as they came."""
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace")


def make_folders(folder):
    os.makedirs(os.path.join(folder, HOSTS), mode=FOLDER_MODE, exist_ok=True)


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
    if isinstance(value, list):
        return json.dumps(value, ensure_ascii=False)
    text = str(value)
    armed = text.startswith(CONTROL_STARTS) or text.lstrip().startswith(FORMULA_STARTS)
    return "'" + text if armed else text
