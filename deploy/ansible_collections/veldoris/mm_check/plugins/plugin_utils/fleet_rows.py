# -*- coding: utf-8 -*-
"""The fleet state, the one module that knows its shape: what one attempt to
check a host found; each host's row, which keeps the host's last completed
check when a later attempt cannot reach or read it, says since when its
state has been seen (on the controller's clock) and whether and how it
changed in the host's latest attempt; the record of the run; and the whole
state document as fleet-report.json holds it, written and read back."""

from __future__ import annotations

import json
import re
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
# The status bit of a run in which no host answered the check: every host
# refused its arguments, failed before its check or could not be reached.
# The rows then say what the runs before found; the run record says why.
NOTHING_CHECKED = 16

# Texts from a host are cut to this many characters in a row, and every list
# a host sends (items of a field, acceptances) to this many items, the cut
# named in the row's error.
MAX_TEXT = 4000
MAX_ITEMS = 64
TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"
FORMAT_VERSION = 4
# How far a host's clock may differ from the controller's before its own
# times are shown beside the controller's, and how much older than the run
# a report may say it is before it is taken for a replayed one.
CLOCK_SKEW = timedelta(minutes=10)


def now():
    return datetime.now(timezone.utc).strftime(TIME_FORMAT)


def parse_time(text):
    return datetime.strptime(text, TIME_FORMAT).replace(tzinfo=timezone.utc)


def time_text(moment):
    return moment.strftime(TIME_FORMAT)


def bounded(text):
    """The text cut to MAX_TEXT characters, with any lone surrogate (from an
    undecodable byte or a JSON escape) written as an escape, so every row
    encodes as UTF-8."""
    text = str(text)
    if len(text) > MAX_TEXT:
        text = text[:MAX_TEXT] + "…"
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def bounded_items(items, what, cuts):
    """The first MAX_ITEMS items, the rest named in cuts."""
    if len(items) > MAX_ITEMS:
        cuts.append(f"{len(items) - MAX_ITEMS} more {what} left out")
    return items[:MAX_ITEMS]


# What an attempt holds: its result and time (the controller's), the words of
# what went wrong, mm-tool's exit status, the report kept for it, what a
# completed check found and the acceptances it used, since when the host has
# been in that state (the controller's clock, None when the host keeps no
# report) and the host's own time when its clock differs beyond the skew.
ATTEMPT = ("result", "checked", "error", "exit_status", "report", "findings", "since", "acceptances", "host_time")


def attempt(result, checked, error="", exit_status=None, report=None, findings=(), since=None, acceptances=(),
            host_time=None):
    return {"result": result, "checked": checked, "error": bounded(error).strip(), "exit_status": exit_status,
            "report": report, "findings": list(findings), "since": since, "acceptances": list(acceptances),
            "host_time": host_time}


def attempt_from_report(report, checked, report_path):
    """The attempt a well-formed, consistent verify report tells of (format 2
    has no since and no acceptances). The host's times are moved onto the
    controller's clock by the difference between the report's time and
    checked when they differ by more than the skew."""
    fields = report["fields"]
    completed = BY_NAME[report["result"]].completed
    cuts = []
    findings = [_finding(f, cuts) for f in fields if f["status"] not in ("match", "tool_failed")] if completed else []
    acceptances = bounded_items(report.get("acceptances", []), "acceptances", cuts)
    error = "; ".join(w for w in [report_error(report)] + cuts if w)
    # Within the skew the clocks count as one, so a since the host states
    # stays as it said (but never after checked).
    offset = parse_time(checked) - parse_time(report["time"])
    differs = abs(offset) > CLOCK_SKEW
    offset = offset if differs else timedelta(0)
    since = None
    if report.get("since") is not None:
        since = time_text(min(parse_time(report["since"]) + offset, parse_time(checked)))
    return attempt(report["result"], checked, error=error, exit_status=int(report["exit_status"]),
                   report=report_path, findings=findings, since=since,
                   acceptances=[_acceptance(a) for a in acceptances],
                   host_time=report["time"] if differs else None)


def report_error(report):
    """The report's own words on what went wrong: its error, then its
    warnings and errors, each once (information, such as an acceptance in
    force, is no trouble). Never a field's value."""
    words = []
    if report["error"] is not None:
        words.append(report["error"]["message"])
    for message in report["messages"][:MAX_ITEMS]:
        if message["severity"] != "information" and message["string"] not in words:
            words.append(message["string"])
    return "; ".join(words)


def _acceptance(item):
    return {name: bounded(item[name]) for name in host_report.ACCEPTANCE}


def _finding(field, cuts):
    kept = {"key": field["key"], "status": field["status"],
            "stored": None if field["stored"] is None else bounded(field["stored"]),
            "system": bounded(field["system"])}
    if field["key"] in host_report.LIST_KEYS:
        for name in ("missing", "unexpected"):
            kept[name] = [bounded(i) for i in bounded_items(field[name], f"{name} items of {field['key']}", cuts)]
    return kept


def summary(host, attempt_):
    """One line for the play's output on the host's attempt."""
    if BY_NAME[attempt_["result"]].completed:
        detail = ", ".join(f["key"] for f in attempt_["findings"])
    else:
        detail = attempt_["error"]
    return f"{host}: {attempt_['result']}" + (f": {detail}" if detail else "")


# A row, member by member: what each holds is said once, here, and each
# member's check of a row read back beside it. The schema in
# docs/fleet-report.schema.json is tested against these names.
def _time_or_none(value):
    return value is None or _is_time(value)


def _result_or_none(value):
    return value is None or value in NAMES


ROW = {
    "host": lambda v: isinstance(v, str),
    "result": lambda v: v in NAMES,
    "checked": lambda v: _is_time(v),
    "since": lambda v: _is_time(v),
    "changed": lambda v: v in (True, False, None),
    "previous_result": _result_or_none,
    "changed_fields": lambda v: isinstance(v, list) and all(k in host_report.FIELD_KEYS for k in v),
    "exit_status": lambda v: v is None or host_report.is_integer(v),
    "error": lambda v: isinstance(v, str),
    "report": lambda v: v is None or isinstance(v, str),
    "seen": _time_or_none,
    "host_time": _time_or_none,
    "last_check": lambda v: v is None or _last_check_ok(v),
    "stale": lambda v: isinstance(v, bool),
}
LAST_CHECK = ("result", "checked", "report", "findings", "acceptances")
# What a row says that is only when it was said or what came before: a run
# that finds the same changes nothing.
TIMES = ("checked", "seen", "since", "changed", "previous_result", "changed_fields", "host_time")


def merged_row(host, old, attempt_):
    """The host's row after the attempt: the attempt's state beside the last
    completed check, which an attempt that could not check keeps. The row
    has changed when the attempt found another result or other findings
    than the row before it (None: the report had no row for the host).

    Since is on the controller's clock and means, for every host, since
    when the fleet has seen the host in this state without a break, pushed
    back by the host's own kept report where that saw the state first: a
    new row takes the host's since; an unchanged row the earlier of its own
    and the host's; a changed row the host's only when it lies between the
    row's previous attempt and this one (a host that carried its since
    through a spell the fleet saw as another state starts anew, like one
    that keeps no report), else the attempt's time."""
    completed = BY_NAME[attempt_["result"]].completed
    if completed:
        last_check = {k: attempt_[k] for k in LAST_CHECK}
    else:
        last_check = old and old["last_check"]
    changed = None if old is None else _state(attempt_["result"], attempt_["findings"]) != _row_state(old)
    checked, host_since = attempt_["checked"], attempt_["since"]
    if old is None:
        since = host_since or checked
    elif not changed:
        since = min(old["since"], host_since) if host_since else old["since"]
    else:
        since = host_since if host_since and old["checked"] <= host_since <= checked else checked
    before = (old["last_check"] or {}).get("findings", []) if old else []
    return row(
        host=host, result=attempt_["result"], checked=checked, since=since, changed=changed,
        previous_result=old and old["result"],
        changed_fields=changed_fields(before, attempt_["findings"]) if changed and completed else [],
        exit_status=attempt_["exit_status"], error=attempt_["error"], report=attempt_["report"],
        seen=checked if attempt_["result"] != "unreachable" else old and old["seen"],
        host_time=attempt_["host_time"], last_check=last_check, stale=False)


def row(**members):
    """A row of exactly the members in ROW."""
    if set(members) != set(ROW):
        raise TypeError(f"a row has the members {', '.join(ROW)}, not {', '.join(members)}")
    return {name: members[name] for name in ROW}


def changed_fields(before, after):
    """The fields whose findings differ between two completed checks, in the
    report's order of fields."""
    old = {f["key"]: f for f in before}
    new = {f["key"]: f for f in after}
    return [k for k in host_report.FIELD_KEYS if old.get(k) != new.get(k)]


def _state(result, findings):
    """What a change is a change of: the result, and what a completed check
    found, values included; not the words of a failure."""
    return result, findings


def _row_state(row_):
    completed = BY_NAME[row_["result"]].completed
    return _state(row_["result"], row_["last_check"]["findings"] if completed and row_["last_check"] else [])


def known_mismatch(row_):
    """A host that could not be checked since its last completed check found
    a mismatch."""
    return not BY_NAME[row_["result"]].completed and (row_["last_check"] or {}).get("result") == "mismatch"


def with_inventory(rows, inventory):
    """The rows with those of hosts no longer in the inventory marked stale."""
    return {host: dict(row_, stale=host not in inventory) for host, row_ in rows.items()}


def prunable(rows, days, at):
    """The hosts of stale rows last checked more than `days` days before `at`."""
    limit = at - timedelta(days=days)
    return sorted(h for h, row_ in rows.items() if row_["stale"] and parse_time(row_["checked"]) <= limit)


def natural_key(name):
    """A host name as people sort it: pc-2 before pc-10."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part.lower()) for part in re.split(r"(\d+)", name)]


def ordered(rows):
    """Fresh rows, those that changed in their latest attempt first, each
    part worst first, a host unchecked since a finding before one that never
    had any, hosts in natural order; then stale rows the same way."""
    rank = {name: i for i, name in enumerate(NAMES)}

    def key(row_):
        last = (row_["last_check"] or {}).get("result", "match")
        return (row_["stale"], row_["changed"] is not True, rank[row_["result"]], rank[last],
                natural_key(row_["host"]), row_["host"])
    return sorted(rows.values(), key=key)


def counts(rows):
    """Fresh rows by result, those that changed, those that could not be
    checked since a mismatch (known_mismatch, apart from the mismatch count:
    the page shows both), and the stale rows apart."""
    fresh = [r for r in rows if not r["stale"]]
    tally = {name: sum(1 for r in fresh if r["result"] == name) for name in NAMES}
    tally["known_mismatch"] = sum(1 for r in fresh if known_mismatch(r))
    tally["changed"] = sum(1 for r in fresh if r["changed"] is True)
    tally["stale"] = len(rows) - len(fresh)
    return tally


def status(rows, run=None):
    """The fleet's state as bits over the fresh rows: each result's bit, and a
    host that could not be checked since its last check found a mismatch
    still counts as one that mismatches; NOTHING_CHECKED when the run tried
    hosts and none answered."""
    bits = 0
    for row_ in rows:
        if row_["stale"]:
            continue
        bits |= BY_NAME[row_["result"]].bit
        if row_["last_check"] is not None:
            bits |= BY_NAME[row_["last_check"]["result"]].bit
    if run is not None and run["attempted"] and not run["checked"]:
        bits |= NOTHING_CHECKED
    return bits


def without_times(row_):
    """What a row says, leaving out when and what came before."""
    last = row_["last_check"]
    return dict(row_, **dict.fromkeys(TIMES), last_check=last and dict(last, checked=None))


# The record of one run: when its first check started and when the report was
# written, the hosts that ran the check, those that answered it, could not
# be reached, or refused their arguments, and whether the play failed for a
# host before it had an attempt.
RUN = ("started", "ended", "attempted", "checked", "unreachable", "refused", "play_failed")


def run_record(started, ended, attempted, attempts, refused):
    return {"started": started, "ended": ended, "attempted": attempted,
            "checked": sum(1 for a in attempts.values() if a["result"] != "unreachable"),
            "unreachable": sum(1 for a in attempts.values() if a["result"] == "unreachable"),
            "refused": refused, "play_failed": attempted > len(attempts)}


def document(rows, run, written):
    """The state as fleet-report.json holds it."""
    listed = ordered(rows)
    return {"format_version": FORMAT_VERSION, "written": written, "status": status(listed, run),
            "counts": counts(listed), "run": run, "hosts": listed}


def document_text(state):
    return json.dumps(state, ensure_ascii=False, indent=2) + "\n"


def rows_of_document(text):
    """host -> row of a fleet-report.json of this format or an earlier one;
    raises BadRow (or the JSON's own ValueError) for one that is not."""
    state = json.loads(text)
    _expect(isinstance(state, dict), "the report is not an object")
    version = state.get("format_version")
    _expect(type(version) is int and 1 <= version <= FORMAT_VERSION, f"format {version} is not known")
    _expect(isinstance(state.get("hosts"), list), "hosts is not a list")
    if version == FORMAT_VERSION:
        rows = map(checked_row, state["hosts"])
    else:
        rows = (upgraded_row(r, version) for r in state["hosts"])
    return {r["host"]: r for r in rows}


# Rows read back from a report folder, which anyone with access to it may
# have edited: each member checked against ROW.
class BadRow(ValueError):
    pass


def checked_row(row_):
    """The row read back, if it has the shape this code writes; raises BadRow."""
    _expect(isinstance(row_, dict), "a row is not an object")
    _expect(isinstance(row_.get("host"), str), "a row has no host name")
    for name, ok in ROW.items():
        _expect(ok(row_.get(name)), f"{row_['host']}: {name} is malformed")
    return row(**{k: row_[k] for k in ROW}) | {"stale": False}


def checked_attempt(value):
    """An attempt from a registered result, if it has the shape the verify
    step gives; None otherwise."""
    if not isinstance(value, dict):
        return None
    ok = (value.get("result") in NAMES and _is_time(value.get("checked")) and isinstance(value.get("error"), str)
          and (value.get("exit_status") is None or host_report.is_integer(value.get("exit_status")))
          and (value.get("report") is None or isinstance(value.get("report"), str))
          and _time_or_none(value.get("since")) and _time_or_none(value.get("host_time"))
          and _findings_ok(value.get("findings")) and _acceptances_ok(value.get("acceptances")))
    return {k: value[k] for k in ATTEMPT} if ok else None


def upgraded_row(row_, version):
    """A row of an earlier format as this one: a first format's completed
    check becomes the last check; a row before since starts it at its
    latest attempt, the earliest time the report knows it in that state;
    a row before format 4 knows no changed fields and no host time."""
    _expect(isinstance(row_, dict) and row_.get("result") in NAMES, f"a row of format {version} is malformed")
    if version == 1:
        completed = BY_NAME[row_["result"]].completed
        findings = row_.get("findings") if isinstance(row_.get("findings"), list) else []
        row_ = {
            "host": row_.get("host"), "result": row_["result"], "checked": row_.get("checked"),
            "exit_status": row_.get("exit_status"), "error": row_.get("error") or "",
            "report": row_.get("report") or None,
            "seen": row_.get("checked") if row_["result"] != "unreachable" else None,
            "last_check": {"result": row_["result"], "checked": row_.get("checked"),
                           "report": row_.get("report") or None, "findings": findings} if completed else None,
        }
    if version <= 2:
        last = row_.get("last_check")
        row_ = dict(row_, since=row_.get("checked"), changed=None, previous_result=None,
                    last_check=dict(last, acceptances=[]) if isinstance(last, dict) else last)
    return checked_row(dict(row_, changed_fields=[], host_time=None, stale=False))


def _last_check_ok(last):
    return (isinstance(last, dict) and set(last) == set(LAST_CHECK) and last["result"] in NAMES
            and BY_NAME[last["result"]].completed and _is_time(last["checked"])
            and (last["report"] is None or isinstance(last["report"], str))
            and _findings_ok(last["findings"]) and _acceptances_ok(last["acceptances"]))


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
        parse_time(value)
    except ValueError:
        return False
    return True


def _expect(condition, message):
    if not condition:
        raise BadRow(message)
