# -*- coding: utf-8 -*-
"""The verify step and the fleet report's one pass over a fleet in which some
hosts lie: every host keeps its row, each liar is unreadable and says why,
the honest hosts are reported as their reports state, all three fleet files
are written and fleet-report.json keeps its own schema. Then the evidence:
a host that cannot be reached or read keeps its last completed check. Then
a new mismatch, an old one and an accepted host: the changed ones first,
each with since when, and every acceptance listed with its reason and end."""

import csv
import json
from html.parser import HTMLParser
from pathlib import Path
from unittest import mock

import pytest

import jsonschema

from ansible_collections.veldoris.mm_check.plugins.action import fleet_report, verify
from ansible_collections.veldoris.mm_check.plugins.plugin_utils import fleet_rows

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
MISMATCH = (FIXTURES / "mismatch.json").read_text()
SCHEMA = json.loads((Path(__file__).resolve().parents[4] / "docs/fleet-report.schema.json").read_text())


def lie(**members):
    report = json.loads(MISMATCH)
    report.update(members)
    return json.dumps(report)


USED = {"field": "Disk (Serial Number)", "recorded": "tw0hn71h5508549a1220", "found": "ws10sm2a",
        "reason": "INC-1042 disk replaced", "by": "ivanov", "until": "2027-01-31", "state": "used"}
# Both disk fields differ: an accepted host has an acceptance in force for each.
USED_MODEL = dict(USED, field="Disk (Model Number)", recorded="liteonitlct-512l9s-112.57mm512gb",
                  found="st2000nm000a-2j2100")
GONE_BY = {"field": "Dev_name", "recorded": "x", "found": "y", "reason": "INC-977", "by": "petrov",
           "until": "2026-12-31", "state": "no_longer_applies"}


def report_of(result, time, since, acceptances=()):
    """The swapped disk's report as mm-tool prints it for that result, with
    its word on each acceptance."""
    report = json.loads(MISMATCH)
    statuses = {"match": "match", "mismatch": "mismatch", "accepted": "accepted"}
    for field in report["fields"][5:7]:
        field["status"] = statuses[result]
    report.update(result=result, exit_status={"match": 0, "mismatch": 8, "accepted": 64}[result], time=time,
                  since=since, changed=False, match=result == "match", acceptances=list(acceptances),
                  messages=[_message(a) for a in acceptances])
    return json.dumps(report)


def _message(acceptance):
    named = f"the acceptance of {acceptance['field']} ({acceptance['reason']}, until {acceptance['until']})"
    if acceptance["state"] == "used":
        return {"severity": "information", "string": f"{named} is in force"}
    return {"severity": "warning", "string": f"{named} no longer applies: the field matches the record now"}


def run_of(stdout, **more):
    return dict({"changed": False, "rc": 8, "stdout": stdout, "stderr": ""}, **more)


# host -> (its registered run, its row's result, a part of its row's error)
FLEET = {
    "honest": (run_of(MISMATCH), "mismatch", ""),
    "missing-as-number": (run_of(MISMATCH.replace('"missing": [\n                "TW0', '"missing": 7, "x": [\n "TW0')),
                          "unreadable", "malformed"),
    "fields-as-text": (run_of(lie(fields="abc")), "unreadable", "fields is not a list"),
    "error-as-text": (run_of(lie(error="boom")), "unreadable", "error is not an object"),
    "exit-status-as-text": (run_of(lie(exit_status="8")), "unreadable", "exit_status is not an integer"),
    "deep-nesting": (run_of("[" * 100000 + "]" * 100000), "unreadable", "not one JSON object"),
    "huge-string": (run_of(lie(verdict_text="x" * (3 << 20))), "unreadable", "larger than"),
    "stdout-as-list": (run_of(["{}"]), "unreadable", "not one JSON object"),
    "run-as-text": ("no", "unreadable", "gave no result"),
    "no-members": ({}, "unreadable", "not one JSON object"),
    "no-python": ({"failed": True, "msg": "MODULE FAILURE", "module_stdout": "",
                   "module_stderr": "/bin/sh: 1: /usr/bin/python3: not found\n", "rc": 127},
                  "unreadable", "the host could not run the check: /bin/sh: 1: /usr/bin/python3: not found"),
    "no-mm-tool": (run_of("", failed=True, rc=2, msg="[Errno 2] No such file or directory: b'/usr/sbin/mm-tool'"),
                   "unreadable", "No such file or directory"),
    "h" * 251: (run_of(MISMATCH), "mismatch", ""),
    "компьютер-бухгалтерии-" * 2 + "ккккккк": (run_of(MISMATCH), "mismatch", ""),
    "accepted": (run_of(report_of("accepted", "2025-03-01T08:00:00Z", "2025-02-20T08:00:00Z", [USED, USED_MODEL]), rc=64),
                 "accepted", ""),
    "accepted-with-a-stale-acceptance": (
        run_of(report_of("accepted", "2025-03-01T08:00:00Z", "2025-02-20T08:00:00Z", [USED, USED_MODEL, GONE_BY]),
               rc=64),
        "accepted", "the acceptance of Dev_name (INC-977, until 2026-12-31) no longer applies"),
}


def action(folder, **args):
    task = mock.MagicMock(async_val=0, check_mode=False, diff=False, args=dict(args, dir=str(folder)))
    return fleet_report.ActionModule(task, mock.MagicMock(), mock.MagicMock(), loader=None, templar=None,
                                     shared_loader_obj=None)


def task_vars(attempts, inventory=None):
    hosts = list(attempts)
    return {"ansible_play_hosts_all": hosts, "ansible_play_hosts": hosts,
            "groups": {"all": hosts if inventory is None else inventory},
            "hostvars": {h: {"mm_check_run": {"attempt": a}} for h, a in attempts.items()}}


def attempts_of(fleet, folder, checked="2025-03-01T08:00:00Z"):
    return {h: verify.attempt_from_run(h, run, checked, str(folder)) for h, (run, _, _) in fleet.items()}


def test_liars_are_unreadable_and_the_report_is_whole(tmp_path):
    result = action(tmp_path).run(task_vars=task_vars(attempts_of(FLEET, tmp_path)))
    with open(tmp_path / "fleet-report.csv", newline="") as f:
        rows = {r["host"]: r for r in csv.DictReader(f)}
    state = {r["host"]: r for r in json.loads((tmp_path / "fleet-report.json").read_text())["hosts"]}
    page = (tmp_path / "fleet-report.html").read_text()
    assert set(rows) == set(FLEET) == set(state)
    for host, (_, expected, error) in FLEET.items():
        assert rows[host]["result"] == expected, host
        assert error in rows[host]["error"], host
        assert state[host]["result"] == expected, host
        assert f">{host}<" in page, host
    assert result["counts"]["mismatch"] == 3
    # Each honest host's report is kept, the long names too; a liar's is not.
    for host in ("honest", "h" * 251):
        assert (tmp_path / state[host]["report"]).read_text() == MISMATCH
    assert all(state[h]["report"] is None for h, (_, r, _) in FLEET.items() if r == "unreadable")
    whole = json.loads((tmp_path / "fleet-report.json").read_text())
    jsonschema.Draft202012Validator(SCHEMA).validate(whole)
    assert whole["status"] == 1 | 2 | 8


def test_the_schema_names_the_results_of_the_code():
    assert tuple(SCHEMA["$defs"]["result"]["enum"]) == fleet_rows.NAMES
    assert SCHEMA["$defs"]["completed_result"]["enum"] == [r.name for r in fleet_rows.RESULTS if r.completed]
    assert SCHEMA["properties"]["status"]["maximum"] == sum(r.bit for r in fleet_rows.RESULTS) | fleet_rows.NOTHING_CHECKED
    assert SCHEMA["$defs"]["last_check"]["properties"]["acceptances"]["maxItems"] == fleet_rows.MAX_ITEMS
    assert SCHEMA["properties"]["format_version"]["const"] == fleet_rows.FORMAT_VERSION


def test_the_schema_states_the_shapes_of_the_code():
    assert SCHEMA["$defs"]["row"]["required"] == list(fleet_rows.ROW)
    assert list(SCHEMA["$defs"]["row"]["properties"]) == list(fleet_rows.ROW)
    assert SCHEMA["$defs"]["last_check"]["required"] == list(fleet_rows.LAST_CHECK)
    assert SCHEMA["$defs"]["run"]["required"] == list(fleet_rows.RUN)
    assert all(SCHEMA["$defs"]["finding"]["properties"][k]["maxItems"] == fleet_rows.MAX_ITEMS
               for k in ("missing", "unexpected"))


def attempt(result, checked, **more):
    return fleet_rows.attempt(result, checked, **more)


FINDING = {"key": "Disk (Serial Number)", "status": "mismatch", "stored": "A", "system": "B",
           "missing": ["A"], "unexpected": ["B"]}
# (case, the host's attempts run after run, what its row says at the end:
# result, last check's result and time, seen, kept report)
EVIDENCE = [
    ("a mismatch, then unreachable",
     [attempt("mismatch", "2025-03-01T08:00:00Z", exit_status=8, report="hosts/m01.json", findings=[FINDING]),
      attempt("unreachable", "2025-03-02T08:00:00Z", error="ssh: no route to host")],
     ("unreachable", "mismatch", "2025-03-01T08:00:00Z", "2025-03-01T08:00:00Z", None, [FINDING])),
    ("a mismatch, then unreadable, then unreachable",
     [attempt("mismatch", "2025-03-01T08:00:00Z", exit_status=8, report="hosts/m01.json", findings=[FINDING]),
      attempt("unreadable", "2025-03-02T08:00:00Z", exit_status=2, report="hosts/m01.unreadable.json"),
      attempt("unreachable", "2025-03-03T08:00:00Z")],
     ("unreachable", "mismatch", "2025-03-01T08:00:00Z", "2025-03-02T08:00:00Z", None, [FINDING])),
    ("a mismatch, then a match",
     [attempt("mismatch", "2025-03-01T08:00:00Z", exit_status=8, report="hosts/m01.json", findings=[FINDING]),
      attempt("match", "2025-03-02T08:00:00Z", exit_status=0, report="hosts/m01.json")],
     ("match", "match", "2025-03-02T08:00:00Z", "2025-03-02T08:00:00Z", "hosts/m01.json", [])),
    ("never reached",
     [attempt("unreachable", "2025-03-01T08:00:00Z")],
     ("unreachable", None, None, None, None, [])),
]


@pytest.mark.parametrize("attempts, expected", [c[1:] for c in EVIDENCE], ids=[c[0] for c in EVIDENCE])
def test_a_host_keeps_its_last_completed_check(attempts, expected, tmp_path):
    for one in attempts:
        action(tmp_path).run(task_vars=task_vars({"m01": one}))
    row = json.loads((tmp_path / "fleet-report.json").read_text())["hosts"][0]
    last = row["last_check"] or {}
    assert (row["result"], last.get("result"), last.get("checked"), row["seen"], row["report"],
            last.get("findings", [])) == expected
    with open(tmp_path / "fleet-report.csv", newline="") as f:
        cells = next(csv.DictReader(f))
    assert json.loads(cells["missing"]) == [i for f in expected[5] for i in f["missing"]]


@pytest.mark.parametrize("state", ["{", "[]", '{"hosts": 7}', '{"hosts": [{"host": 1, "result": "match"}]}'])
def test_an_unreadable_report_is_set_aside_not_lost(state, tmp_path):
    (tmp_path / "fleet-report.json").write_text(state)
    action(tmp_path).run(task_vars=task_vars(attempts_of({"honest": FLEET["honest"]}, tmp_path)))
    aside = list(tmp_path.glob("fleet-report.json.unreadable-*"))
    assert [p.read_text() for p in aside] == [state]
    assert [r["host"] for r in json.loads((tmp_path / "fleet-report.json").read_text())["hosts"]] == ["honest"]


class Page(HTMLParser):
    """The cells of each table row of the page's sections, by the cell's
    class: section id -> [{class: text}]."""

    def __init__(self):
        super().__init__()
        self.sections = {}
        self._rows = self._cell = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "section":
            self._rows = self.sections.setdefault(a["id"], [])
        elif tag == "tr" and self._rows is not None and a.get("class"):
            self._rows.append({})
        elif tag in ("td", "th") and a.get("scope") != "col" and self._rows:
            self._cell = (a.get("class") or "").split()[0]
            self._rows[-1][self._cell] = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self._cell = None

    def handle_data(self, data):
        if self._cell:
            self._rows[-1][self._cell] += data


T0, T1, T2 = "2026-11-20T08:00:00Z", "2026-12-01T08:00:00Z", "2026-12-02T08:00:00Z"
# Red for months: its kept report says since when.
S0 = "2026-09-01T06:00:00Z"
# Run after run, host -> its report: result, its time, since when, acceptances.
STORY = [
    {"pc-new": ("match", T1, T1), "pc-old": ("mismatch", T1, S0), "pc-accepted": ("mismatch", T1, T1),
     "pc-match": ("match", T1, T0)},
    {"pc-new": ("mismatch", T2, T2), "pc-old": ("mismatch", T2, S0),
     "pc-accepted": ("accepted", T2, T2, [USED, USED_MODEL, GONE_BY]), "pc-match": ("match", T2, T0)},
]


def test_a_new_an_old_and_an_accepted_host(tmp_path):
    for run in STORY:
        checked = next(iter(run.values()))[1]
        reports = {h: report_of(*r) for h, r in run.items()}
        attempts = {h: verify.attempt_from_run(h, run_of(text, rc=json.loads(text)["exit_status"]), checked,
                                               str(tmp_path)) for h, text in reports.items()}
        action(tmp_path).run(task_vars=task_vars(attempts))
    whole = json.loads((tmp_path / "fleet-report.json").read_text())
    jsonschema.Draft202012Validator(SCHEMA).validate(whole)
    assert [(r["host"], r["result"], r["since"], r["changed"], r["previous_result"]) for r in whole["hosts"]] == [
        ("pc-new", "mismatch", T2, True, "match"),
        ("pc-accepted", "accepted", T2, True, "mismatch"),
        ("pc-old", "mismatch", S0, False, "mismatch"),
        ("pc-match", "match", T0, False, "match"),
    ]
    assert whole["status"] == 1 | 8
    assert (whole["counts"]["changed"], whole["counts"]["accepted"]) == (2, 1)

    with open(tmp_path / "fleet-report.csv", newline="") as f:
        cells = [(r["host"], r["since"], r["changed"], r["mismatched_fields"], r["accepted_fields"])
                 for r in csv.DictReader(f)]
    disks = '["Disk (Serial Number)", "Disk (Model Number)"]'
    assert cells == [("pc-new", T2, "true", disks, "[]"), ("pc-accepted", T2, "true", "[]", disks),
                     ("pc-old", S0, "false", disks, "[]"), ("pc-match", T0, "false", "[]", "[]")]

    page = Page()
    page.feed((tmp_path / "fleet-report.html").read_text())
    sections = page.sections
    assert [(r["host"], r["result"], r["previous"], r["since"]) for r in sections["changed"]] == [
        ("pc-new", "mismatch", "match", T2), ("pc-accepted", "accepted", "mismatch", T2)]
    assert [(r["host"], r["since"]) for r in sections["mismatch"]] == [("pc-new", T2), ("pc-old", S0)]
    assert [(r["host"], r["result"], r["since"]) for r in sections["accepted"]] == [
        ("pc-accepted", "accepted changed, was mismatch", T2)]
    assert [(r["host"], r["field"], r["reason"], r["by"], r["until"], r["state"]) for r in sections["acceptances"]] == [
        ("pc-accepted", "Disk (Serial Number)", "INC-1042 disk replaced", "ivanov", "2027-01-31", "in force"),
        ("pc-accepted", "Disk (Model Number)", "INC-1042 disk replaced", "ivanov", "2027-01-31", "in force"),
        ("pc-accepted", "Dev_name", "INC-977", "petrov", "2026-12-31", "no longer applies: remove it")]


NOW = "2026-12-19T08:00:00Z"


def told(rc=None, **members):
    """A run of the swapped disk's report made at NOW with members changed;
    the command returned rc (the report's own exit status unless given)."""
    report = json.loads(MISMATCH)
    report.update(dict({"time": NOW}, **members))
    return run_of(json.dumps(report, separators=(",", ":")), rc=report["exit_status"] if rc is None else rc)


def fields_with(status):
    report = json.loads(MISMATCH)
    for field in report["fields"][5:7]:
        field["status"] = status
    return report["fields"]


MANY = json.loads(MISMATCH)["fields"]
MANY[3] = dict(MANY[3], status="mismatch", missing=["x"] * 250000)
# host -> (its run, its result, what its error names)
CONTRADICTIONS = {
    "honest": (told(), "mismatch", ""),
    "says-match-with-mismatched-fields": (told(result="match", exit_status=8, match=True), "unreadable",
                                          "the report states match, but its exit status 8 means mismatch"),
    "match-and-exit-0-with-mismatched-fields": (told(result="match", exit_status=0, match=True), "unreadable",
                                                "a field is mismatch, but the exit status 0 lacks bit 8"),
    "accepted-without-acceptances": (told(result="accepted", exit_status=64, fields=fields_with("accepted")),
                                     "unreadable", "accepted without an acceptance in force"),
    "a-clean-match-but-the-command-said-8": (told(rc=8, result="match", exit_status=0, match=True,
                                                  fields=fields_with("match")), "unreadable",
                                             "the report states exit status 0, but the command returned 8"),
    "replayed-two-years-old": (told(time="2024-12-19T08:00:00Z"), "unreadable",
                               "made at 2024-12-19T08:00:00Z (the host's clock), before this check started"),
    "no-fields": (told(fields=[], result="match", exit_status=0, match=True), "unreadable",
                  "a completed check (match) reports 0 of the 9 fields"),
    "eight-fields": (told(fields=json.loads(MISMATCH)["fields"][:8]), "unreadable",
                     "a completed check (mismatch) reports 8 of the 9 fields"),
    "250000-items": (told(fields=MANY), "mismatch", "249936 more missing items of Memory (Serial Number) left out"),
}


def test_a_report_that_contradicts_its_evidence_is_unreadable(tmp_path):
    attempts = attempts_of(CONTRADICTIONS, tmp_path, checked=NOW)
    action(tmp_path).run(task_vars=task_vars(attempts))
    with open(tmp_path / "fleet-report.csv", newline="") as f:
        rows = {r["host"]: r for r in csv.DictReader(f)}
    whole = json.loads((tmp_path / "fleet-report.json").read_text())
    page = (tmp_path / "fleet-report.html").read_text()
    jsonschema.Draft202012Validator(SCHEMA).validate(whole)
    for host, (_, result, reason) in CONTRADICTIONS.items():
        assert (rows[host]["result"], reason in rows[host]["error"]) == (result, True), (host, rows[host]["error"])
        assert f">{host}<" in page
    assert rows["honest"]["missing"] == '["TW0HN71H5508549A1220", "LITEONIT LCT-512L9S-11 2.5 7mm 512GB"]'
    # One host's quarter of a million items are 64 in every file.
    many = next(r for r in whole["hosts"] if r["host"] == "250000-items")
    assert [len(f.get("missing", [])) for f in many["last_check"]["findings"]] == [64, 1, 1]
    assert len(json.loads(rows["250000-items"]["missing"])) == 64 + 1 + 1
    assert page.count(">x</code>") == 64
    # Every host answered: a liar was checked, and not believed.
    assert whole["run"]["checked"] == len(CONTRADICTIONS)


def test_a_run_that_checked_nothing_leaves_the_rows_as_they_were(tmp_path):
    action(tmp_path).run(task_vars=task_vars(attempts_of({"honest": FLEET["honest"]}, tmp_path)))
    before = json.loads((tmp_path / "fleet-report.json").read_text())
    refused = {"failed": True, "msg": "fail_on must be a list, not str"}
    hosts = ["honest", "pc-2"]
    result = action(tmp_path).run(task_vars={
        "ansible_play_hosts_all": hosts, "groups": {"all": hosts},
        "hostvars": {h: {"mm_check_run": refused} for h in hosts}})
    after = json.loads((tmp_path / "fleet-report.json").read_text())
    assert after["hosts"] == before["hosts"]
    assert {k: v for k, v in after["run"].items() if k not in ("started", "ended")} == {
        "attempted": 2, "checked": 0, "unreachable": 0, "refused": 2, "play_failed": True}
    assert after["status"] == before["status"] | fleet_rows.NOTHING_CHECKED
    assert result["failed"] is True and result["msg"].startswith("no host answered the check")
    jsonschema.Draft202012Validator(SCHEMA).validate(after)


def test_the_report_alone_is_no_broken_run(tmp_path):
    action(tmp_path).run(task_vars=task_vars(attempts_of({"honest": FLEET["honest"]}, tmp_path)))
    result = action(tmp_path).run(task_vars={"ansible_play_hosts_all": ["honest"], "groups": {"all": ["honest"]},
                                             "hostvars": {"honest": {}}})
    assert not result.get("failed") and result["status"] == 1 and result["run"]["attempted"] == 0
