# -*- coding: utf-8 -*-
"""A host's row over a run of attempts: since when it has been in its state
(its own kept report's word first), whether its latest attempt changed it
and from what; the rows' order with the changed ones first; the status bits
with accepted hosts; rows of older reports read as this format."""

import pytest

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import fleet_rows

T1, T2, T3 = "2026-12-01T08:00:00Z", "2026-12-02T08:00:00Z", "2026-12-03T08:00:00Z"
# A host's own since, from its kept report: older than any fleet run.
S0 = "2026-09-01T06:00:00Z"
DISK = {"key": "Disk (Serial Number)", "status": "mismatch", "stored": "A", "system": "B", "missing": ["A"],
        "unexpected": ["B"]}
OTHER_DISK = dict(DISK, system="C", unexpected=["C"])
ACCEPTED_DISK = dict(DISK, status="accepted")


def attempt(result, checked, findings=(), since=None, error=""):
    exit_status = {"match": 0, "mismatch": 8, "accepted": 64, "unreadable": 4, "unreachable": None}[result]
    return fleet_rows.attempt(result, checked, error=error, exit_status=exit_status, findings=findings, since=since)


# (case, the host's attempts run after run, its row at the end: since,
# changed, previous result)
STORIES = [
    ("a new host", [attempt("mismatch", T1, [DISK])], (T1, None, None)),
    ("a new host that keeps a report", [attempt("mismatch", T1, [DISK], since=S0)], (S0, None, None)),
    ("a match, then a swapped disk", [attempt("match", T1), attempt("mismatch", T2, [DISK])], (T2, True, "match")),
    ("the same mismatch again", [attempt("mismatch", T1, [DISK]), attempt("mismatch", T2, [DISK])],
     (T1, False, "mismatch")),
    ("another disk, the same result", [attempt("mismatch", T1, [DISK]), attempt("mismatch", T2, [OTHER_DISK])],
     (T2, True, "mismatch")),
    ("the host's own since over the fleet's",
     [attempt("mismatch", T1, [DISK]), attempt("mismatch", T2, [DISK], since=S0)], (S0, False, "mismatch")),
    ("accepted, since the host says",
     [attempt("mismatch", T1, [DISK]), attempt("accepted", T2, [ACCEPTED_DISK], since=T1)],
     (T1, True, "mismatch")),
    ("accepted again", [attempt("accepted", T1, [ACCEPTED_DISK]), attempt("accepted", T2, [ACCEPTED_DISK])],
     (T1, False, "accepted")),
    ("unreachable since the first attempt that could not reach it",
     [attempt("mismatch", T1, [DISK]), attempt("unreachable", T2), attempt("unreachable", T3)],
     (T2, False, "unreachable")),
    ("other words of the same failure",
     [attempt("unreadable", T1, error="smartctl failed"), attempt("unreadable", T2, error="dmidecode failed")],
     (T1, False, "unreadable")),
    ("back from unreachable to the same mismatch",
     [attempt("mismatch", T1, [DISK]), attempt("unreachable", T2), attempt("mismatch", T3, [DISK])],
     (T3, True, "unreachable")),
]


@pytest.mark.parametrize("attempts, expected", [c[1:] for c in STORIES], ids=[c[0] for c in STORIES])
def test_since_and_changed(attempts, expected):
    row = None
    for one in attempts:
        row = fleet_rows.merged_row("pc-1", row, one)
    assert (row["since"], row["changed"], row["previous_result"]) == expected


def row(host, result, changed=False, last=None, stale=False):
    return {"host": host, "result": result, "changed": changed, "stale": stale,
            "last_check": {"result": last or result} if (last or fleet_rows.BY_NAME[result].completed) else None}


# (case, rows, the hosts in the order of the report)
ORDERS = [
    ("changed hosts first, each part worst first",
     [row("pc-match", "match"), row("pc-old", "mismatch"), row("pc-accepted", "accepted", changed=True),
      row("pc-new", "mismatch", changed=True)],
     ["pc-new", "pc-accepted", "pc-old", "pc-match"]),
    ("accepted after the trouble and before a match",
     [row("pc-match", "match"), row("pc-accepted", "accepted"), row("pc-gone", "unreachable")],
     ["pc-gone", "pc-accepted", "pc-match"]),
    ("a host unchecked since a mismatch before one that never had any",
     [row("pc-a", "unreachable"), row("pc-b", "unreachable", last="mismatch"), row("pc-c", "unreachable", last="accepted")],
     ["pc-b", "pc-c", "pc-a"]),
    ("a new host is no change",
     [row("pc-new", "match", changed=None), row("pc-old", "match")], ["pc-new", "pc-old"]),
    ("stale rows last, changed or not",
     [row("pc-z", "match"), row("pc-a", "mismatch", changed=True, stale=True)], ["pc-z", "pc-a"]),
]


@pytest.mark.parametrize("rows, hosts", [c[1:] for c in ORDERS], ids=[c[0] for c in ORDERS])
def test_changed_hosts_come_first(rows, hosts):
    assert [r["host"] for r in fleet_rows.ordered({r["host"]: r for r in rows})] == hosts


# (case, rows, status)
STATUSES = [
    ("every difference accepted", [row("a", "accepted"), row("b", "match")], 8),
    ("a mismatch beside an accepted host", [row("a", "accepted"), row("b", "mismatch")], 1 | 8),
    ("unreachable since its differences were accepted", [row("a", "unreachable", last="accepted")], 4 | 8),
    ("an accepted host gone from the inventory", [row("a", "accepted", stale=True), row("b", "match")], 0),
    ("all match", [row("a", "match")], 0),
]


@pytest.mark.parametrize("rows, status", [c[1:] for c in STATUSES], ids=[c[0] for c in STATUSES])
def test_status_bits(rows, status):
    assert fleet_rows.status(rows) == status


def test_counts_tell_accepted_and_changed_apart():
    rows = [row("a", "accepted", changed=True), row("b", "match"), row("c", "mismatch", changed=True),
            row("d", "mismatch", changed=True, stale=True)]
    assert fleet_rows.counts(rows) == {"mismatch": 1, "unreadable": 0, "unreachable": 0, "accepted": 1, "match": 1,
                                       "known_mismatch": 0, "changed": 2, "stale": 1}


FORMAT_2_ROW = {"host": "pc-1", "result": "unreachable", "checked": T2, "exit_status": None, "error": "ssh: refused",
                "report": None, "seen": T1, "stale": False,
                "last_check": {"result": "mismatch", "checked": T1, "report": "hosts/pc-1.json", "findings": [DISK]}}
FORMAT_1_ROW = {"host": "pc-1", "result": "mismatch", "checked": T1, "exit_status": 8, "error": "",
                "report": "hosts/pc-1.json", "findings": [DISK]}
# (case, format, its row, the row as this format reads it)
FORMAT_3_ROW = dict(FORMAT_2_ROW, since=T1, changed=True, previous_result="mismatch",
                    last_check=dict(FORMAT_2_ROW["last_check"], acceptances=[]))
UPGRADES = [
    ("format 3", 3, FORMAT_3_ROW, dict(FORMAT_3_ROW, changed_fields=[], host_time=None)),
    ("format 2", 2, FORMAT_2_ROW,
     dict(FORMAT_2_ROW, since=T2, changed=None, previous_result=None, changed_fields=[], host_time=None,
          last_check=dict(FORMAT_2_ROW["last_check"], acceptances=[]))),
    ("format 1", 1, FORMAT_1_ROW,
     {"host": "pc-1", "result": "mismatch", "checked": T1, "since": T1, "changed": None, "previous_result": None,
      "changed_fields": [], "host_time": None, "exit_status": 8, "error": "", "report": "hosts/pc-1.json", "seen": T1, "stale": False,
      "last_check": {"result": "mismatch", "checked": T1, "report": "hosts/pc-1.json", "findings": [DISK],
                     "acceptances": []}}),
]


@pytest.mark.parametrize("version, old, new", [c[1:] for c in UPGRADES], ids=[c[0] for c in UPGRADES])
def test_rows_of_older_reports(version, old, new):
    assert fleet_rows.upgraded_row(old, version) == new


USED = {"field": "Disk (Serial Number)", "recorded": "a", "found": "b", "reason": "INC-1", "by": "ivanov",
        "until": "2027-01-31", "state": "used"}
GOOD_ROW = fleet_rows.merged_row("pc-1", None, fleet_rows.attempt("accepted", T1, exit_status=64, findings=[ACCEPTED_DISK],
                                                                 acceptances=[USED]))
# (case, a member of a row read back and its value, the refusal)
BAD_ROWS = [
    ("since missing", ("since", None), "since is malformed"),
    ("since of another form", ("since", "2026-12-01"), "since is malformed"),
    ("changed as text", ("changed", "yes"), "changed is malformed"),
    ("an unknown previous result", ("previous_result", "fine"), "previous_result is malformed"),
    ("an acceptance without a state", ("last_check", dict(GOOD_ROW["last_check"], acceptances=[
        {k: v for k, v in USED.items() if k != "state"}])), "last_check is malformed"),
    ("an acceptance ending on no day", ("last_check", dict(GOOD_ROW["last_check"], acceptances=[
        dict(USED, until="2027-02-30")])), "last_check is malformed"),
    ("acceptances as text", ("last_check", dict(GOOD_ROW["last_check"], acceptances="INC-1")),
     "last_check is malformed"),
]


@pytest.mark.parametrize("member, refusal", [c[1:] for c in BAD_ROWS], ids=[c[0] for c in BAD_ROWS])
def test_rows_read_back_keep_their_shape(member, refusal):
    assert fleet_rows.checked_row(GOOD_ROW) == GOOD_ROW
    with pytest.raises(fleet_rows.BadRow, match=refusal):
        fleet_rows.checked_row(dict(GOOD_ROW, **{member[0]: member[1]}))


def test_natural_order_of_host_names():
    rows = {h: row(h, "match") for h in ("pc-10", "pc-2", "PC-3", "pc-1a", "pc-1", "db-10")}
    assert [r["host"] for r in fleet_rows.ordered(rows)] == ["db-10", "pc-1", "pc-1a", "pc-2", "PC-3", "pc-10"]


def test_a_mismatch_behind_an_unreachable_host_is_counted():
    rows = [row("a", "unreachable", last="mismatch"), row("b", "unreadable", last="mismatch"),
            row("c", "unreachable", last="match"), row("d", "mismatch")]
    tally = fleet_rows.counts(rows)
    assert (tally["mismatch"], tally["known_mismatch"], tally["unreachable"]) == (1, 2, 2)
    assert fleet_rows.status(rows) & 1


def test_a_change_names_the_fields_whose_values_changed():
    model = dict(DISK, key="Disk (Model Number)", stored="M", system="N", missing=["M"], unexpected=["N"])
    first = fleet_rows.merged_row("pc-1", None, attempt("mismatch", T1, [DISK, model]))
    second = fleet_rows.merged_row("pc-1", first, attempt("mismatch", T2, [OTHER_DISK, model]))
    third = fleet_rows.merged_row("pc-1", second, attempt("match", T3))
    fourth = fleet_rows.merged_row("pc-1", third, attempt("unreachable", T3))
    assert [r["changed_fields"] for r in (first, second, third, fourth)] == [
        [], ["Disk (Serial Number)"], ["Disk (Serial Number)", "Disk (Model Number)"], []]


# (case, the host's report: its time and since on the host's clock, the
# check's time on the controller's; the attempt's since and host time)
CLOCKS = [
    ("the same clock", "2026-12-02T08:00:05Z", "2026-12-01T08:00:00Z", "2026-12-02T08:00:00Z",
     ("2026-12-01T08:00:00Z", None)),
    ("a change the report saw a little after the check began", "2026-12-02T08:00:05Z", "2026-12-02T08:00:05Z",
     "2026-12-02T08:00:00Z", ("2026-12-02T08:00:00Z", None)),
    ("a host an hour ahead", "2026-12-02T09:00:00Z", "2026-12-02T08:59:00Z", "2026-12-02T08:00:00Z",
     ("2026-12-02T07:59:00Z", "2026-12-02T09:00:00Z")),
    ("a host whose since is ahead of its own time", "2026-12-02T08:00:00Z", "2026-12-02T09:00:00Z",
     "2026-12-02T08:00:00Z", ("2026-12-02T08:00:00Z", None)),
]


@pytest.mark.parametrize("time, since, checked, expected", [c[1:] for c in CLOCKS], ids=[c[0] for c in CLOCKS])
def test_one_clock(time, since, checked, expected):
    report = {"result": "mismatch", "exit_status": 8, "fields": [], "error": None, "messages": [], "time": time,
              "since": since, "acceptances": []}
    got = fleet_rows.attempt_from_report(report, checked, "hosts/pc-1.json")
    assert (got["since"], got["host_time"]) == expected
    assert fleet_rows.merged_row("pc-1", None, got)["since"] <= checked


def test_since_means_the_same_with_and_without_a_kept_report():
    # An unreadable spell: the host that keeps a report says since T1, the
    # fleet saw it unreadable at T2; both start again at T3.
    for since in (None, T1):
        row_ = None
        for one in (attempt("match", T1, since=since), attempt("unreadable", T2), attempt("match", T3, since=since)):
            row_ = fleet_rows.merged_row("pc-1", row_, one)
        assert row_["since"] == T3, since
