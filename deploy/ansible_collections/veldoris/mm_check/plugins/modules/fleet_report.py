# -*- coding: utf-8 -*-
# The documentation of the action plugin of the same name, which does the work
# on the controller.

DOCUMENTATION = r"""
module: fleet_report
short_description: Write the mm-check fleet report from every host's check
description:
  - Runs on the controller, once for the play (C(run_once)). Reads the result
    registered as C(mm_check_run) (or C(mm_check_run_reported)) by every host
    of the play and writes, in O(dir), C(hosts/HOST.json) (each host's
    report as mm-tool printed it), C(fleet-report.json), C(fleet-report.csv)
    and C(fleet-report.html).
  - Hosts of the report that are not in this run keep their rows; a host
    checked again replaces its row. Each row says when its host was last checked.
  - Changed only when a host's row says something else than before; the
    times of the checks alone change nothing.
version_added: 1.1.0
author: Велдорис
options:
  dir:
    description: The controller's folder for the report; made when missing.
    type: path
    required: true
attributes:
  check_mode:
    support: full
    details: The report is written in check mode too, as the check only reads.
  diff_mode:
    support: full
    details: The hosts whose result changed, before and after; never report bodies.
"""

EXAMPLES = r"""
- name: Write the fleet report
  veldoris.mm_check.fleet_report:
    dir: /srv/mm-check/fleet
  run_once: true
  register: mm_check_fleet
"""

RETURN = r"""
hosts:
  description: The hosts checked in this run, each with its result and a one-line summary.
  returned: always
  type: dict
  sample: {"pc-2": {"result": "mismatch", "summary": "pc-2: mismatch: Disk (Serial Number)"}}
counts:
  description: The number of hosts of each result in the whole report.
  returned: always
  type: dict
  sample: {"mismatch": 1, "unreadable": 0, "unreachable": 0, "match": 4}
report_dir:
  description: The report's folder, as an absolute path.
  returned: always
  type: str
"""
