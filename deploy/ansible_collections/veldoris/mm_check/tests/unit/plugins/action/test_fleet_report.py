# -*- coding: utf-8 -*-
"""The fleet report's one pass over a fleet in which some hosts lie: every
host keeps its row, each liar is unreadable and says why, the honest hosts
are reported as their reports state, and all three fleet files are written."""

import csv
import json
from pathlib import Path
from unittest import mock

import pytest

from ansible_collections.veldoris.mm_check.plugins.action import fleet_report

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
MISMATCH = (FIXTURES / "mismatch.json").read_text()
TEMPLATE = Path(__file__).resolve().parents[4] / "roles/mm_check/templates/fleet-report.html.j2"


def lie(**members):
    report = json.loads(MISMATCH)
    report.update(members)
    return json.dumps(report)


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
    "stdout-as-list": (run_of(["{}"]), "unreadable", "printed no report"),
    "run-as-text": ("no", "unreadable", "gave no result"),
    "no-members": ({}, "unreadable", "printed no report"),
    "h" * 251: (run_of(MISMATCH), "mismatch", ""),
    "компьютер-бухгалтерии-" * 2 + "ккккккк": (run_of(MISMATCH), "mismatch", ""),
}


def action(folder):
    task = mock.MagicMock(async_val=0, check_mode=False, diff=False, args={"dir": str(folder)})
    module = fleet_report.ActionModule(task, mock.MagicMock(), mock.MagicMock(), loader=None, templar=None,
                                       shared_loader_obj=None)
    module._find_needle = lambda kind, name: str(TEMPLATE)
    return module


def task_vars(fleet):
    hosts = list(fleet)
    return {"ansible_play_hosts_all": hosts, "ansible_play_hosts": hosts,
            "hostvars": {h: {"mm_check_run": run} for h, (run, _, _) in fleet.items()}}


def test_liars_are_unreadable_and_the_report_is_whole(tmp_path):
    result = action(tmp_path).run(task_vars=task_vars(FLEET))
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
    # Each honest host's report is kept, the long names too.
    for host in ("honest", "h" * 251):
        assert (tmp_path / state[host]["report"]).read_text() == MISMATCH


@pytest.mark.parametrize("state", ["{", "[]", '{"hosts": 7}', '{"hosts": [{"host": 1, "result": "match"}]}'])
def test_an_unreadable_report_is_set_aside_not_lost(state, tmp_path):
    (tmp_path / "fleet-report.json").write_text(state)
    action(tmp_path).run(task_vars=task_vars({"honest": FLEET["honest"]}))
    aside = list(tmp_path.glob("fleet-report.json.unreadable-*"))
    assert [p.read_text() for p in aside] == [state]
    assert [r["host"] for r in json.loads((tmp_path / "fleet-report.json").read_text())["hosts"]] == ["honest"]
