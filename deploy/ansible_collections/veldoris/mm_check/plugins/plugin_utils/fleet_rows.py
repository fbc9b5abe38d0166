# -*- coding: utf-8 -*-
"""The fleet report's rows: what one attempt to check a host found, and each
host's row, which keeps the host's last completed check when a later attempt
cannot reach or read it, says since when its state has been seen and whether
it changed in the host's latest attempt."""

from __future__ import annotations

from collections import namedtuple
from datetime import datetime, timedelta, timezone

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import host_report

Result = namedtuple("Result", "name completed bit colour meaning fails")
# Every result a row can have, worst first: the one place to add a result.
# A completed check ran to its end and is the evidence that later failed
# attempts keep; the bit is the result's in the report's status; a result
# that fails fails the play by default. An accepted host has nothing wrong
# but what an administrator accepted, until a date: shown apart from a
# match, failing nothing unless asked to.
RESULTS = (
    Result("mismatch", True, 1, "#c00000", "the hardware differs from its record", True),
    Result("unreadable", False, 2, "#b35900", "the check could not be done", True),
    Result("unreachable", False, 4, "#6a3fb5", "Ansible could not reach the host", True),
    Result("accepted", True, 8, "#0b5cad", "every difference is one an administrator accepted", False),
    Result("match", True, 0, "#1a7f37", "the hardware matches its record", False),
)
BY_NAME = {r.name: r for r in RESULTS}
NAMES = tuple(BY_NAME)
# What the play can fail a host for, and what it fails by default.
FAILING = tuple(r.name for r in RESULTS if r.name != "match")
FAILING_BY_DEFAULT = tuple(r.name for r in RESULTS if r.fails)

# Texts from a host are cut to this many characters in a row, and its
# acceptances to this many (nine fields; a host with more is not believed).
MAX_TEXT = 4000
MAX_ACCEPTANCES = 50
TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"
FORMAT_VERSION = 3


def now():
    return datetime.now(timezone.utc).strftime(TIME_FORMAT)


def bounded(text):
    """The text cut to MAX_TEXT characters, with any lone surrogate (from an
    undecodable byte or a JSON escape) written as an escape, so every row
    encodes as UTF-8."""
    text = str(text)
    if len(text) > MAX_TEXT:
        text = text[:MAX_TEXT] + "…"
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def attempt(result, checked, error="", exit_status=None, report=None, findings=(), since=None, acceptances=()):
    """What one attempt found; since is the host's own (its kept report's),
    None when it keeps none."""
    return {"result": result, "checked": checked, "error": bounded(error).strip(), "exit_status": exit_status,
            "report": report, "findings": list(findings), "since": since, "acceptances": list(acceptances)}


def attempt_from_report(report, checked, report_path):
    """The attempt a well-formed verify report tells of (format 2 has no
    since and no acceptances)."""
    fields = report["fields"]
    completed = BY_NAME[report["result"]].completed
    findings = [_finding(f) for f in fields if f["status"] not in ("match", "tool_failed")] if completed else []
    acceptances = report.get("acceptances", [])
    error = report_error(report)
    if len(acceptances) > MAX_ACCEPTANCES:
        left_out = f"{len(acceptances) - MAX_ACCEPTANCES} more acceptances left out"
        error = f"{error}; {left_out}" if error else left_out
    return attempt(report["result"], checked, error=error, exit_status=int(report["exit_status"]),
                   report=report_path, findings=findings, since=report.get("since"),
                   acceptances=[_acceptance(a) for a in acceptances[:MAX_ACCEPTANCES]])


def report_error(report):
    """The report's own words on what went wrong: its error, then its
    warnings and errors, each once (information, such as an acceptance in
    force, is no trouble). Never a field's value."""
    words = []
    if report["error"] is not None:
        words.append(report["error"]["message"])
    for message in report["messages"]:
        if message["severity"] != "information" and message["string"] not in words:
            words.append(message["string"])
    return "; ".join(words)


def _acceptance(item):
    return {name: bounded(item[name]) for name in host_report.ACCEPTANCE}


def _finding(field):
    kept = {"key": field["key"], "status": field["status"],
            "stored": None if field["stored"] is None else bounded(field["stored"]),
            "system": bounded(field["system"])}
    if field["key"] in host_report.LIST_KEYS:
        kept["missing"] = [bounded(i) for i in field["missing"]]
        kept["unexpected"] = [bounded(i) for i in field["unexpected"]]
    return kept


def summary(host, attempt_):
    """One line for the play's output on the host's attempt."""
    if BY_NAME[attempt_["result"]].completed:
        detail = ", ".join(f["key"] for f in attempt_["findings"])
    else:
        detail = attempt_["error"]
    return f"{host}: {attempt_['result']}" + (f": {detail}" if detail else "")


def merged_row(host, old, attempt_):
    """The host's row after the attempt: the attempt's state beside the last
    completed check, which an attempt that could not check keeps. The row
    has changed when the attempt found another result or other findings
    than the row before it (None: the report had no row for the host). Its
    since is the host's own when its report states one; otherwise the
    row's since while nothing changed, else the attempt's time."""
    if BY_NAME[attempt_["result"]].completed:
        last_check = {k: attempt_[k] for k in ("result", "checked", "report", "findings", "acceptances")}
    else:
        last_check = old and old["last_check"]
    changed = None if old is None else _state(attempt_["result"], attempt_["findings"]) != _row_state(old)
    since = attempt_["since"] or (old["since"] if changed is False else None) or attempt_["checked"]
    answered = attempt_["result"] != "unreachable"
    return {
        "host": host,
        "result": attempt_["result"],
        "checked": attempt_["checked"],
        "since": since,
        "changed": changed,
        "previous_result": old and old["result"],
        "exit_status": attempt_["exit_status"],
        "error": attempt_["error"],
        "report": attempt_["report"],
        "seen": attempt_["checked"] if answered else old and old["seen"],
        "last_check": last_check,
        "stale": False,
    }


def _state(result, findings):
    """What a change is a change of: the result, and what a completed check
    found, values included; not the words of a failure."""
    return result, findings


def _row_state(row):
    completed = BY_NAME[row["result"]].completed
    return _state(row["result"], row["last_check"]["findings"] if completed and row["last_check"] else [])


def with_inventory(rows, inventory):
    """The rows with those of hosts no longer in the inventory marked stale."""
    return {host: dict(row, stale=host not in inventory) for host, row in rows.items()}


def prunable(rows, days, at):
    """The hosts of stale rows last checked more than `days` days before `at`."""
    limit = at - timedelta(days=days)
    return sorted(h for h, row in rows.items() if row["stale"] and _time(row["checked"]) <= limit)


def _time(text):
    return datetime.strptime(text, TIME_FORMAT).replace(tzinfo=timezone.utc)


def ordered(rows):
    """Fresh rows, those that changed in their latest attempt first, each
    part worst first, a host unchecked since a finding before one that never
    had any; then stale rows the same way."""
    rank = {name: i for i, name in enumerate(NAMES)}

    def key(row):
        last = (row["last_check"] or {}).get("result", "match")
        return (row["stale"], row["changed"] is not True, rank[row["result"]], rank[last], row["host"])
    return sorted(rows.values(), key=key)


def counts(rows):
    """Fresh rows by result and those that changed, and the stale rows apart."""
    fresh = [r for r in rows if not r["stale"]]
    tally = {name: sum(1 for r in fresh if r["result"] == name) for name in NAMES}
    tally["changed"] = sum(1 for r in fresh if r["changed"] is True)
    tally["stale"] = len(rows) - len(fresh)
    return tally


def status(rows):
    """The fleet's state as bits over the fresh rows: each result's bit, and a
    host that could not be checked since its last check found a mismatch
    still counts as one that mismatches."""
    bits = 0
    for row in rows:
        if row["stale"]:
            continue
        bits |= BY_NAME[row["result"]].bit
        if row["last_check"] is not None:
            bits |= BY_NAME[row["last_check"]["result"]].bit
    return bits


def without_times(row):
    """What a row says, leaving out when and what came before: a run that
    finds the same changes nothing."""
    last = row["last_check"]
    return dict(row, checked=None, seen=None, since=None, changed=None, previous_result=None,
                last_check=last and dict(last, checked=None))


# The shapes of rows read back from a report folder, which anyone with
# access to it may have edited: each member's type, and the results allowed.
class BadRow(ValueError):
    pass


ROW = ("host", "result", "checked", "since", "changed", "previous_result", "exit_status", "error", "report", "seen",
       "last_check")
ATTEMPT = ("result", "checked", "error", "exit_status", "report", "findings", "since", "acceptances")


def checked_row(row):
    """The row read back, if it has the shape this code writes; raises BadRow."""
    _expect(isinstance(row, dict), "a row is not an object")
    _expect(isinstance(row.get("host"), str), "a row has no host name")
    _expect(row.get("result") in NAMES, f"{row['host']}: unknown result")
    _expect(_is_time(row.get("checked")), f"{row['host']}: checked is no time")
    _expect(_is_time(row.get("since")), f"{row['host']}: since is no time")
    _expect(row.get("changed") in (True, False, None), f"{row['host']}: changed is neither true, false nor null")
    _expect(row.get("previous_result") is None or row.get("previous_result") in NAMES,
            f"{row['host']}: unknown previous result")
    _expect(row.get("seen") is None or _is_time(row.get("seen")), f"{row['host']}: seen is no time")
    _expect(row.get("exit_status") is None or host_report.is_integer(row.get("exit_status")),
            f"{row['host']}: exit_status is no number")
    _expect(isinstance(row.get("error"), str), f"{row['host']}: error is no text")
    _expect(row.get("report") is None or isinstance(row.get("report"), str), f"{row['host']}: report is no path")
    last = row.get("last_check")
    if last is not None:
        _expect(isinstance(last, dict) and last.get("result") in NAMES and BY_NAME[last["result"]].completed
                and _is_time(last.get("checked")) and (last.get("report") is None or isinstance(last["report"], str))
                and _findings_ok(last.get("findings")) and _acceptances_ok(last.get("acceptances")),
                f"{row['host']}: last_check is malformed")
    return {k: row.get(k) for k in ROW} | {"stale": False}


def checked_attempt(value):
    """An attempt from a registered result, if it has the shape the verify
    step gives; None otherwise."""
    if not isinstance(value, dict):
        return None
    ok = (value.get("result") in NAMES and _is_time(value.get("checked")) and isinstance(value.get("error"), str)
          and (value.get("exit_status") is None or host_report.is_integer(value.get("exit_status")))
          and (value.get("report") is None or isinstance(value.get("report"), str))
          and (value.get("since") is None or _is_time(value.get("since")))
          and _findings_ok(value.get("findings")) and _acceptances_ok(value.get("acceptances")))
    return {k: value[k] for k in ATTEMPT} if ok else None


def upgraded_row(row, version):
    """A row of an earlier format as this one: a first format's completed
    check becomes the last check; a row before since starts it at its
    latest attempt, the earliest time the report knows it in that state."""
    _expect(isinstance(row, dict) and row.get("result") in NAMES, f"a row of format {version} is malformed")
    if version == 1:
        completed = BY_NAME[row["result"]].completed
        findings = row.get("findings") if isinstance(row.get("findings"), list) else []
        row = {
            "host": row.get("host"), "result": row["result"], "checked": row.get("checked"),
            "exit_status": row.get("exit_status"), "error": row.get("error") or "",
            "report": row.get("report") or None,
            "seen": row.get("checked") if row["result"] != "unreachable" else None,
            "last_check": {"result": row["result"], "checked": row.get("checked"),
                           "report": row.get("report") or None, "findings": findings} if completed else None,
        }
    last = row.get("last_check")
    return checked_row(dict(row, since=row.get("checked"), changed=None, previous_result=None,
                            last_check=dict(last, acceptances=[]) if isinstance(last, dict) else last))


def _findings_ok(findings):
    return isinstance(findings, list) and all(
        isinstance(f, dict) and isinstance(f.get("key"), str) and isinstance(f.get("status"), str)
        and (f.get("stored") is None or isinstance(f.get("stored"), str)) and isinstance(f.get("system"), str)
        and all(isinstance(f.get(k, []), list) and all(isinstance(i, str) for i in f.get(k, []))
                for k in ("missing", "unexpected"))
        for f in findings)


def _acceptances_ok(acceptances):
    return isinstance(acceptances, list) and all(
        isinstance(a, dict) and all(isinstance(a.get(k), str) for k in host_report.ACCEPTANCE)
        and host_report.is_date(a["until"]) and a["state"] in host_report.ACCEPTANCE_STATES
        for a in acceptances)


def _is_time(value):
    if not isinstance(value, str):
        return False
    try:
        _time(value)
    except ValueError:
        return False
    return True


def _expect(condition, message):
    if not condition:
        raise BadRow(message)
