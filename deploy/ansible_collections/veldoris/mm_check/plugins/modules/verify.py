# -*- coding: utf-8 -*-
# The documentation of the action plugin of the same name, which does the work.

DOCUMENTATION = r"""
module: verify
short_description: Run mm-tool verify --json on the host and keep what it found for the fleet report
description:
  - Runs C(mm-tool verify --json) on the host as one command (in check mode
    too, as it only reads) and turns what came back into the host's attempt,
    its result (C(match), C(mismatch), C(unreadable), C(unreachable)), the
    words of what went wrong (the report's error and messages, a module's
    standard error, the connection's message), and the findings.
  - A report that breaks the rules of mm-tool's report schema makes the host
    C(unreadable). A well-formed report is kept on the controller in
    I(report_dir), C(hosts/NAME.json) for a completed check and
    C(hosts/NAME.unreadable.json) otherwise.
  - Fails the host when its result is in I(fail_on), an unreachable host as
    unreachable; a host whose result is not in I(fail_on) is only reported.
version_added: 1.2.0
author: Велдорис
options:
  report_dir:
    description: The controller's folder for the fleet report.
    type: str
    required: true
  tool:
    description: The program on the host.
    type: str
    default: /usr/sbin/mm-tool
  port:
    description: The module's port; empty, mm-tool finds the module.
    type: str
    default: ""
  verify_args:
    description: More options for C(mm-tool verify), a list.
    type: list
    elements: str
    default: []
  environment:
    description: The program's environment, a mapping.
    type: dict
    default: {}
  fail_on:
    description: The results that fail the host, a list (a text is refused).
    type: list
    elements: str
    choices: [mismatch, unreadable, unreachable]
    default: [mismatch, unreadable, unreachable]
attributes:
  check_mode:
    support: full
    details: The check runs in check mode too, as it only reads.
"""

EXAMPLES = r"""
- name: Run mm-tool verify --json
  veldoris.mm_check.verify:
    report_dir: /srv/mm-check/fleet
    fail_on: [mismatch]
  register: mm_check_run
"""

RETURN = r"""
attempt:
  description: What the check found, as the fleet report takes it.
  returned: success
  type: dict
  sample: {"result": "mismatch", "checked": "2025-03-01T08:00:00Z", "error": "", "exit_status": 8,
           "report": "hosts/pc-2.json", "findings": [{"key": "Disk (Serial Number)", "status": "mismatch"}]}
"""
