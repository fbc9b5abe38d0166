# -*- coding: utf-8 -*-
"""One host's `mm-tool verify --json` report as the controller takes it in:
bounded, parsed and checked member by member against the rules of mm-tool's
report schema (report.schema.json), since the controller cannot count on a
JSON Schema library and must not trust a host's types. A report that breaks
a rule is refused with the rule it broke.

Format 3 is today's. Format 2, of mm-tool before accepted changes, is taken
as long as hosts still run it: without anything format 3 added."""

from __future__ import annotations

import json
import re
from datetime import date

# A real report is a few KiB; a host printing more is not believed.
MAX_REPORT_BYTES = 1 << 20

# mm-tool's exit-status bits, as mm-tool(8) names them; the highest bounds
# the exit status a report may state.
EXIT_BITS = (
    (1, "command line not understood"),
    (2, "module not found or a file unreadable"),
    (4, "a system tool failed"),
    (8, "a field does not match or is not stored"),
    (16, "a system value is empty or unknown"),
    (32, "an output could not be written"),
    (64, "every difference is an accepted one"),
)
MAX_EXIT_STATUS = sum(bit for bit, _ in EXIT_BITS)

REPORT_RESULTS = ("match", "mismatch", "unreadable", "accepted")
FIELD_KEYS = (
    "Dev_name", "Dev_serial", "CPU (Version)", "Memory (Serial Number)", "Memory (Part Number)",
    "Disk (Serial Number)", "Disk (Model Number)", "Baseboard (Product Name)", "Baseboard (Serial Number)",
)
# The fields that hold lists, and so name their missing and unexpected items.
LIST_KEYS = ("Memory (Serial Number)", "Memory (Part Number)", "Disk (Serial Number)", "Disk (Model Number)")
FIELD_STATUSES = ("match", "mismatch", "not_stored", "untrusted", "tool_failed", "accepted")
ERROR_CODES = ("usage", "module_not_found", "module_busy", "module_read_failed", "collection_failed")
SEVERITIES = ("error", "warning", "information")
ACCEPTANCE_STATES = ("used", "expired", "no_longer_applies")
MAX_FIELDS = 9

TIME = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")
DATE = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}$")
VERSION = re.compile(r"^[0-9]+\.[0-9]+\.[0-9]+$")
COMMANDS = ("read", "inventory", "verify", None)
REQUIRED = ("format_version", "tool", "command", "argv", "time", "machine_id", "port", "exit_status", "error",
            "messages")
REQUIRED_BY_VERIFY = ("result", "fields", "match", "verdict_text")
OPTIONAL = ("result", "files", "device_record", "components_record", "fields", "match", "verdict_text")
ACCEPTANCE = ("field", "recorded", "found", "reason", "by", "until", "state")

FORMATS = (2, 3)
# What format 3 added, and a format 2 report therefore lacks: members that
# verify requires, values of the choices above, and the exit status's bit 64.
ADDED_MEMBERS = ("since", "changed", "acceptances")
ADDED_VALUES = ("accepted", "information")
FORMAT_2_MAX_EXIT_STATUS = 63


class Malformed(ValueError):
    """The report breaks a rule; the message names the member and the rule."""


def parse(text):
    """The report in text, parsed and checked; raises Malformed."""
    if not isinstance(text, str):
        raise Malformed("the output is not text")
    if len(text) > MAX_REPORT_BYTES or len(text.encode("utf-8", "surrogatepass")) > MAX_REPORT_BYTES:
        raise Malformed(f"the output is larger than {MAX_REPORT_BYTES // 1024} KiB")
    try:
        report = json.loads(text, parse_constant=_refuse_constant)
    except (ValueError, RecursionError) as e:
        raise Malformed("the output is not one JSON object") from e
    check(report)
    return report


def _refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def check(report):
    """Raises Malformed unless the parsed report is a verify report that
    keeps the schema's rules."""
    if not isinstance(report, dict):
        raise Malformed("the report is not an object")
    version = _format(report.get("format_version"))
    added = ADDED_MEMBERS if version >= 3 else ()
    _object(report, "the report", REQUIRED, REQUIRED + OPTIONAL + added)
    _object(report["tool"], "tool", ("name", "version"), ("name", "version"))
    _const(report["tool"]["name"], "mm-tool", "tool.name")
    _pattern(report["tool"]["version"], VERSION, "tool.version")
    _choice(report["command"], COMMANDS, "command")
    _strings(report["argv"], "argv")
    _pattern(report["time"], TIME, "time")
    _optional_string(report["machine_id"], "machine_id")
    _optional_string(report["port"], "port")
    highest = MAX_EXIT_STATUS if version >= 3 else FORMAT_2_MAX_EXIT_STATUS
    status = report["exit_status"]
    if not is_integer(status) or not 0 <= status <= highest:
        raise Malformed(f"exit_status is not an integer from 0 to {highest}")
    _error(report["error"])
    _messages(report["messages"], version)
    if "result" in report:
        _choice(report["result"], _of_format(REPORT_RESULTS, version), "result")
    if "files" in report:
        _files(report["files"])
    for name in ("device_record", "components_record"):
        if name in report:
            _optional_string(report[name], name)
    if "match" in report and report["match"] is not None and not isinstance(report["match"], bool):
        raise Malformed("match is neither true, false nor null")
    if "verdict_text" in report:
        _optional_string(report["verdict_text"], "verdict_text")
    if "since" in report and report["since"] is not None:
        _pattern(report["since"], TIME, "since")
    if "changed" in report and report["changed"] is not None and not isinstance(report["changed"], bool):
        raise Malformed("changed is neither true, false nor null")
    if "acceptances" in report:
        _acceptances(report["acceptances"])
    if report["command"] != "verify":
        raise Malformed("it is not a report of mm-tool verify")
    _verify(report, version)


def _format(value):
    # Numbers compare as numbers (3.0 is 3), as in JSON Schema.
    if not is_integer(value) or value not in FORMATS:
        raise Malformed(f"format_version is not one of {', '.join(map(str, FORMATS))}")
    return int(value)


def _of_format(choices, version):
    """The choices a report of the format may make."""
    return choices if version >= 3 else tuple(c for c in choices if c not in ADDED_VALUES)


def is_integer(value):
    """An integer as JSON Schema counts one: 8 and 8.0, not true."""
    if isinstance(value, bool):
        return False
    return isinstance(value, int) or (isinstance(value, float) and value.is_integer())


def _verify(report, version):
    required = REQUIRED_BY_VERIFY + (ADDED_MEMBERS if version >= 3 else ())
    missing = [name for name in required if name not in report]
    if missing:
        raise Malformed(f"a verify report lacks {', '.join(missing)}")
    fields = report["fields"]
    if not isinstance(fields, list) or len(fields) > MAX_FIELDS:
        raise Malformed(f"fields is not a list of at most {MAX_FIELDS} fields")
    for i, field in enumerate(fields):
        _field(field, f"fields[{i}]", version)
    if report["result"] == "unreadable":
        if report["match"] is not None or report["verdict_text"] is not None:
            raise Malformed("an unreadable report states a match or a verdict")
    elif not isinstance(report["match"], bool):
        raise Malformed("match is not true or false in a completed check")


def _field(field, where, version):
    names = ("key", "stored", "stored_normalised", "system", "status")
    _object(field, where, names, names + ("missing", "unexpected"))
    _choice(field["key"], FIELD_KEYS, f"{where}.key")
    _optional_string(field["stored"], f"{where}.stored")
    _optional_string(field["stored_normalised"], f"{where}.stored_normalised")
    if not isinstance(field["system"], str):
        raise Malformed(f"{where}.system is not text")
    _choice(field["status"], _of_format(FIELD_STATUSES, version), f"{where}.status")
    if field["key"] in LIST_KEYS:
        for name in ("missing", "unexpected"):
            if name not in field:
                raise Malformed(f"{where} lacks {name}")
            _strings(field[name], f"{where}.{name}")
    elif "missing" in field or "unexpected" in field:
        raise Malformed(f"{where} is no list but names missing or unexpected items")


def _error(error):
    if error is None:
        return
    _object(error, "error", ("code", "message"), ("code", "message"))
    _choice(error["code"], ERROR_CODES, "error.code")
    if not isinstance(error["message"], str):
        raise Malformed("error.message is not text")


def _messages(messages, version):
    if not isinstance(messages, list):
        raise Malformed("messages is not a list")
    for i, message in enumerate(messages):
        _object(message, f"messages[{i}]", ("severity", "string"), ("severity", "string"))
        _choice(message["severity"], _of_format(SEVERITIES, version), f"messages[{i}].severity")
        if not isinstance(message["string"], str):
            raise Malformed(f"messages[{i}].string is not text")


def _acceptances(acceptances):
    if not isinstance(acceptances, list):
        raise Malformed("acceptances is not a list")
    for i, item in enumerate(acceptances):
        where = f"acceptances[{i}]"
        _object(item, where, ACCEPTANCE, ACCEPTANCE)
        _choice(item["field"], FIELD_KEYS, f"{where}.field")
        for name in ("recorded", "found", "reason", "by"):
            if not isinstance(item[name], str):
                raise Malformed(f"{where}.{name} is not text")
        if not is_date(item["until"]):
            raise Malformed(f"{where}.until is not a date of the form YYYY-MM-DD")
        _choice(item["state"], ACCEPTANCE_STATES, f"{where}.state")


def is_date(value):
    """A calendar day written YYYY-MM-DD."""
    if not isinstance(value, str) or not DATE.fullmatch(value):
        return False
    try:
        date.fromisoformat(value)
    except ValueError:
        return False
    return True


def _files(files):
    if not isinstance(files, list):
        raise Malformed("files is not a list")
    for i, item in enumerate(files):
        _object(item, f"files[{i}]", ("id", "text", "size"), ("id", "text", "size"))
        if not isinstance(item["id"], str) or not isinstance(item["text"], str):
            raise Malformed(f"files[{i}] has an id or text that is not text")
        if not is_integer(item["size"]) or item["size"] < 0:
            raise Malformed(f"files[{i}].size is not a count of bytes")


def _object(value, where, required, allowed):
    if not isinstance(value, dict):
        raise Malformed(f"{where} is not an object")
    missing = [name for name in required if name not in value]
    if missing:
        raise Malformed(f"{where} lacks {', '.join(missing)}")
    unknown = sorted(str(name) for name in value if name not in allowed)
    if unknown:
        raise Malformed(f"{where} has unknown members: {', '.join(unknown)[:200]}")


def _const(value, expected, where):
    if not isinstance(value, type(expected)) or value != expected:
        raise Malformed(f"{where} is not {json.dumps(expected)}")


def _choice(value, choices, where):
    # The type first: true == 1, and a list is not hashable.
    if not any(type(value) is type(c) and value == c for c in choices):
        raise Malformed(f"{where} is not one of {', '.join(json.dumps(c) for c in choices)}")


def _pattern(value, pattern, where):
    # The whole text: "$" alone would let a trailing line feed through.
    if not isinstance(value, str) or not pattern.fullmatch(value):
        raise Malformed(f"{where} is not of the form {pattern.pattern}")


def _optional_string(value, where):
    if value is not None and not isinstance(value, str):
        raise Malformed(f"{where} is neither text nor null")


def _strings(value, where):
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise Malformed(f"{where} is not a list of texts")


def classified(exit_status):
    """The result an exit status stands for, the one classification every
    consumer of a report shares: match 0; mismatch bit 8, or 16 without 4;
    unreadable any other of 1, 2 and 4; accepted bit 64 alone. Bit 32 (an
    output could not be written) leaves the result as the check found it."""
    if exit_status & 8 or (exit_status & 16 and not exit_status & 4):
        return "mismatch"
    if exit_status & 7:
        return "unreadable"
    return "accepted" if exit_status & 64 else "match"


# A check that ran to its end, whatever it found.
COMPLETED = ("match", "mismatch", "accepted")
# The bit each field status sets in the exit status: a mismatched or
# unstored field sets 8, an untrusted one 16, a failed tool 4.
STATUS_BITS = {"mismatch": 8, "not_stored": 8, "untrusted": 16, "tool_failed": 4}
OUTPUT_FAILED = 32


def contradiction(report, exit_status):
    """What in a well-formed report disagrees with its evidence or with the
    exit status the command really returned, in words; None when nothing
    does. The evidence: the fields' statuses, the acceptances in force and
    the error; the stated result and exit status must follow from them."""
    stated = int(report["exit_status"])
    result = report["result"]
    # mm-tool may fail to write an output after it printed its report.
    if exit_status is not None and (exit_status | OUTPUT_FAILED) != (stated | OUTPUT_FAILED):
        return f"the report states exit status {stated}, but the command returned {exit_status}"
    if classified(stated) != result:
        return f"the report states {result}, but its exit status {stated} means {classified(stated)}"
    statuses = [f["status"] for f in report["fields"]]
    if result in COMPLETED and sorted(f["key"] for f in report["fields"]) != sorted(FIELD_KEYS):
        return f"a completed check ({result}) reports {len(report['fields'])} of the {MAX_FIELDS} fields"
    for status, bit in STATUS_BITS.items():
        if status in statuses and not stated & bit:
            return f"a field is {status}, but the exit status {stated} lacks bit {bit}"
    for bit in (8, 16):
        if stated & bit and result in COMPLETED and not any(STATUS_BITS.get(s) == bit for s in statuses):
            return f"the exit status {stated} has bit {bit}, but no field says so"
    if report["error"] is not None and result != "unreadable":
        return f"the report states {result}, but also the error {report['error']['code']}"
    in_force = {a["field"] for a in report.get("acceptances", []) if a["state"] == "used"}
    accepted = [f["key"] for f in report["fields"] if f["status"] == "accepted"]
    unbacked = [k for k in accepted if k not in in_force]
    if unbacked:
        return f"{', '.join(unbacked)} accepted without an acceptance in force"
    if result == "accepted" and not accepted:
        return "the report states accepted, but no field is accepted"
    return None


def compared(value):
    """A value in the form mm-tool compares it (stored_normalised): spaces
    (U+0020) removed, then trimmed and lower-cased."""
    return value.replace(" ", "").strip().lower()
