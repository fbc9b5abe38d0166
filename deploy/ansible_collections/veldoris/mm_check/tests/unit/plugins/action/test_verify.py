# -*- coding: utf-8 -*-
"""The verify step on one host: what the host's connection, its shell or
mm-tool gave becomes the attempt, the cause kept; mm_check_fail_on decides
alike for every kind of failure, accepted failing nothing unless named; the
host's acceptances go to the host in the check's own module call, in the
form mm-tool compares, and one without a reason, a name or an end within a
year is refused before anything runs, as is a text where a list is meant."""

import json
from pathlib import Path
from unittest import mock

import pytest

from datetime import date, timedelta

from ansible.errors import AnsibleActionFail, AnsibleConnectionFailure, AnsibleError

from ansible_collections.veldoris.mm_check.plugins.action import verify

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import fleet_rows

# The reports as a host prints them now: an older one is not believed.
MISMATCH = json.loads((Path(__file__).resolve().parents[1] / "fixtures/mismatch.json").read_text())
MISMATCH["time"] = fleet_rows.now()
ACCEPTED = json.loads(json.dumps(MISMATCH))
ACCEPTED.update(result="accepted", exit_status=64, acceptances=[
    {"field": f["key"], "recorded": f["stored_normalised"], "found": f["system"], "reason": "INC-1042", "by": "ivanov",
     "until": "2027-01-31", "state": "used"} for f in ACCEPTED["fields"][5:7]])
for field in ACCEPTED["fields"][5:7]:
    field["status"] = "accepted"
MISMATCH, ACCEPTED = json.dumps(MISMATCH), json.dumps(ACCEPTED)


def run_verify(folder, outcome, **args):
    task = mock.MagicMock(async_val=0, check_mode=False, args=dict({"report_dir": str(folder)}, **args))
    module = verify.ActionModule(task, mock.MagicMock(), mock.MagicMock(), loader=None, templar=None,
                                 shared_loader_obj=None)
    module._remove_tmp_path = lambda path: None
    # As Ansible's plugin loader names it.
    module._load_name = "veldoris.mm_check.verify"
    module._execute_module = mock.MagicMock(side_effect=outcome if isinstance(outcome, Exception) else None,
                                            return_value=outcome)
    return module.run(task_vars={"inventory_hostname": "pc-1"}), module._execute_module


# (case, what running the check gave, fail_on, result, failed, unreachable, error part)
CASES = [
    ("a mismatch", {"rc": 8, "stdout": MISMATCH, "stderr": ""}, ["mismatch"], "mismatch", True, False, ""),
    ("a mismatch not failed on", {"rc": 8, "stdout": MISMATCH, "stderr": ""}, [], "mismatch", False, False, ""),
    ("no sudo password", AnsibleError("Missing sudo password"), ["unreadable"], "unreadable", True, False,
     "the check could not start: Missing sudo password"),
    ("no sudo password, failing on nothing", AnsibleError("Missing sudo password"), [], "unreadable", False, False,
     "Missing sudo password"),
    ("no connection", AnsibleConnectionFailure("ssh: connect to host m01 port 22: No route to host"),
     ["unreachable"], "unreachable", False, True, "No route to host"),
    ("no connection, only reported", AnsibleConnectionFailure("ssh: connect to host m01 port 22: No route to host"),
     ["mismatch"], "unreachable", False, False, "No route to host"),
    ("no Python", {"failed": True, "msg": "MODULE FAILURE", "module_stdout": "",
                   "module_stderr": "/bin/sh: 1: /usr/bin/python3: not found\n", "rc": 127},
     ["unreadable"], "unreadable", True, False, "/usr/bin/python3: not found"),
    ("every difference accepted", {"rc": 64, "stdout": ACCEPTED, "stderr": ""}, ["mismatch", "unreadable", "unreachable"],
     "accepted", False, False, ""),
    ("accepted, failed on when named", {"rc": 64, "stdout": ACCEPTED, "stderr": ""}, ["accepted"], "accepted", True,
     False, ""),
    ("the acceptances could not be written",
     {"failed": True, "msg": "the acceptances could not be written to /etc/mm-check/accepted.json: "
                             "[Errno 30] Read-only file system"},
     ["unreadable"], "unreadable", True, False, "Read-only file system"),
]


@pytest.mark.parametrize("outcome, fail_on, result, failed, unreachable, error",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_failure_keeps_its_cause_and_fail_on_decides(outcome, fail_on, result, failed, unreachable, error,
                                                            tmp_path):
    got, _ = run_verify(tmp_path, outcome, fail_on=fail_on)
    assert got["attempt"]["result"] == result
    assert bool(got.get("failed")) == failed and bool(got.get("unreachable")) == unreachable
    assert error in got["attempt"]["error"]


def test_the_command_and_its_options(tmp_path):
    got, execute = run_verify(tmp_path, {"rc": 8, "stdout": MISMATCH, "stderr": ""}, port="/dev/ttyACM0",
                              verify_args=["--tool-timeout", "30"])
    assert execute.call_args.kwargs["module_name"] == "veldoris.mm_check.verify"
    assert execute.call_args.kwargs["module_args"] == {
        "argv": ["/usr/sbin/mm-tool", "verify", "--json", "--accepted", "/etc/mm-check/accepted.json",
                 "--port", "/dev/ttyACM0", "--tool-timeout", "30"],
        "kept_report": "/var/lib/mm-check/last-report.json", "accepted_file": "/etc/mm-check/accepted.json",
        "accepted": None}
    assert got["changed"] is False


def test_written_acceptances_are_a_change(tmp_path):
    got, _ = run_verify(tmp_path, {"changed": True, "rc": 64, "stdout": ACCEPTED, "stderr": ""}, accepted=[])
    assert got["changed"] is True and got["attempt"]["result"] == "accepted"


TODAY = date.today().isoformat()
IN_A_YEAR = (date.today() + timedelta(days=366)).isoformat()
DISK = {"field": "Disk (Serial Number)", "recorded": " TW0HN71H 5508549A1220 ", "found": "WS10SM2A",
        "reason": "INC-1042", "by": "ivanov", "until": TODAY}
# (case, mm_check_accepted, what the host is sent, or the refusal's words)
ACCEPTANCES = [
    ("values in the form mm-tool compares", [DISK],
     [dict(DISK, recorded="tw0hn71h5508549a1220", found="ws10sm2a")]),
    ("a list field's items as the report joins them",
     [dict(DISK, field="Memory (Serial Number)", recorded="B52A5D9F,947C2F3B", found="B52A5D9F,00000000")],
     [dict(DISK, field="Memory (Serial Number)", recorded="b52a5d9f,947c2f3b", found="b52a5d9f,00000000")]),
    ("an end a year away", [dict(DISK, until=IN_A_YEAR)],
     [dict(DISK, recorded="tw0hn71h5508549a1220", found="ws10sm2a", until=IN_A_YEAR)]),
    ("an end that has passed: mm-tool reports it", [dict(DISK, until="2020-01-31")],
     [dict(DISK, recorded="tw0hn71h5508549a1220", found="ws10sm2a", until="2020-01-31")]),
    ("none: the file is emptied", [], []),
    ("an end past a year", [dict(DISK, until=(date.today() + timedelta(days=367)).isoformat())],
     "is more than a year away"),
    ("an end on no day", [dict(DISK, until="2027-02-30")], "is not a date of the form YYYY-MM-DD"),
    ("an end of another form", [dict(DISK, until="31.01.2027")], "is not a date of the form YYYY-MM-DD"),
    ("no reason", [dict(DISK, reason="  ")], "accepted[0] (Disk (Serial Number)): reason is empty"),
    ("nobody's", [dict(DISK, by="")], "by is empty"),
    ("without an end", [{k: v for k, v in DISK.items() if k != "until"}], "missing required arguments: until"),
    ("an unknown field", [dict(DISK, field="Disk")], "value of field must be one of"),
    ("a member of its own", [dict(DISK, ticket="1042")], "ticket"),
]


@pytest.mark.parametrize("accepted, sent", [c[1:] for c in ACCEPTANCES], ids=[c[0] for c in ACCEPTANCES])
def test_acceptances_sent_to_the_host(accepted, sent, tmp_path):
    try:
        got, execute = run_verify(tmp_path, {"rc": 8, "stdout": MISMATCH, "stderr": ""}, accepted=accepted)
    except AnsibleActionFail as e:
        got, execute = {"failed": True, "msg": str(e)}, None
    if isinstance(sent, str):
        assert got["failed"] and sent in got["msg"]
        assert execute is None or not execute.called
    else:
        assert execute.call_args.kwargs["module_args"]["accepted"] == sent


# (argument, a value of the wrong kind, the refusal)
REFUSED = [
    ("fail_on", "mismatch", "fail_on must be a list, not str"),
    ("verify_args", "--tool-timeout 30", "verify_args must be a list, not str"),
    ("environment", "PATH=/x", "environment must be a mapping, not str"),
    ("accepted", "Disk (Serial Number)", "accepted must be a list, not str"),
]


@pytest.mark.parametrize("name, value, refusal", REFUSED)
def test_texts_are_not_taken_for_lists(name, value, refusal, tmp_path):
    got, execute = run_verify(tmp_path, {"rc": 0, "stdout": MISMATCH}, **{name: value})
    assert got["failed"] and got["msg"] == refusal
    execute.assert_not_called()
    assert json.dumps(got).find("attempt") == -1
