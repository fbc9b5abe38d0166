# -*- coding: utf-8 -*-
"""The verify step on one host: what the host's connection, its shell or
mm-tool gave becomes the attempt, the cause kept; mm_check_fail_on decides
alike for every kind of failure; a text where a list is meant is refused
before anything runs."""

import json
from pathlib import Path
from unittest import mock

import pytest

from ansible.errors import AnsibleConnectionFailure, AnsibleError

from ansible_collections.veldoris.mm_check.plugins.action import verify

MISMATCH = (Path(__file__).resolve().parents[1] / "fixtures/mismatch.json").read_text()


def run_verify(folder, outcome, **args):
    task = mock.MagicMock(async_val=0, check_mode=False, args=dict({"report_dir": str(folder)}, **args))
    module = verify.ActionModule(task, mock.MagicMock(), mock.MagicMock(), loader=None, templar=None,
                                 shared_loader_obj=None)
    module._remove_tmp_path = lambda path: None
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
    _, execute = run_verify(tmp_path, {"rc": 8, "stdout": MISMATCH, "stderr": ""}, port="/dev/ttyACM0",
                            verify_args=["--tool-timeout", "30"])
    args = execute.call_args.kwargs["module_args"]
    assert args["argv"] == ["/usr/sbin/mm-tool", "verify", "--json", "--port", "/dev/ttyACM0", "--tool-timeout", "30"]


# (argument, a value of the wrong kind, the refusal)
REFUSED = [
    ("fail_on", "mismatch", "fail_on must be a list, not str"),
    ("verify_args", "--tool-timeout 30", "verify_args must be a list, not str"),
    ("environment", "PATH=/x", "environment must be a mapping, not str"),
]


@pytest.mark.parametrize("name, value, refusal", REFUSED)
def test_texts_are_not_taken_for_lists(name, value, refusal, tmp_path):
    got, execute = run_verify(tmp_path, {"rc": 0, "stdout": MISMATCH}, **{name: value})
    assert got["failed"] and got["msg"] == refusal
    execute.assert_not_called()
    assert json.dumps(got).find("attempt") == -1
