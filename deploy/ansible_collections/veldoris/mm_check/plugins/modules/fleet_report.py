# -*- coding: utf-8 -*-
# The documentation of the action plugin of the same name, which does the work
# on the controller.

DOCUMENTATION = r"""
module: fleet_report
short_description: Write the mm-check fleet report from every host's check
description:
  - Runs on the controller, once for the play (C(run_once)). Takes the
    attempt that M(veldoris.mm_check.verify) registered as C(mm_check_run)
    for each host of the play and writes, in I(dir), C(fleet-report.json)
    (its schema is C(docs/fleet-report.schema.json) in the collection),
    C(fleet-report.csv) and C(fleet-report.html).
  - Each host has one row. Hosts left out of the run keep theirs; a host
    that cannot be reached or read keeps its last completed check beside
    the new state; a host no longer in the inventory is marked stale and
    not counted, until I(prune_after_days) removes it.
  - Each row says since when the host has been in its state (its kept
    report's word when it has one) and whether its latest check found
    another result or other values than the row before it; those rows are
    listed first. A host whose every difference an administrator accepted
    is C(accepted), shown apart from C(match), and the page lists every
    acceptance with its reason, end and state.
  - Changed only when a row says something else than before; the times of
    the checks alone change nothing.
  - C(fleet-report.json) keeps a record of the run (C(run)). When hosts ran
    the check and none answered (each refused its arguments, failed before
    its check or could not be reached), the rows are left as earlier runs
    left them, the status gets bit 16 and this task fails.
version_added: 1.1.0
author: Велдорис
options:
  dir:
    description: The controller's folder for the report; made when missing.
    type: path
    required: true
  prune_after_days:
    description:
      - Remove the rows and kept reports of stale hosts whose last attempt is
        this many days old or older; C(0) removes every stale row.
      - Unset, nothing is removed.
    type: int
attributes:
  check_mode:
    support: full
    details:
      - The report is written in check mode too, as the check only reads; a host whose check previewed
        acceptances it does not hold yet keeps its row.
  diff_mode:
    support: full
    details: The hosts whose state changed, before and after; never report bodies.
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
  description: The number of fresh rows of each result in the whole report, of those that changed, and of stale rows.
  returned: always
  type: dict
  sample: {"mismatch": 1, "unreadable": 0, "unreachable": 0, "accepted": 1, "match": 4, "known_mismatch": 0,
           "changed": 1, "stale": 0}
status:
  description:
    - The fleet's state as bits, as in C(fleet-report.json) - 1 a host's hardware
      differs (also one that could not be checked since its last check found
      it), 2 a host could not be checked, 4 a host could not be reached, 8 a
      host's every difference is an accepted one (no trouble), 16 no host
      answered the check in this run; 0 all match.
  returned: always
  type: int
run:
  description: The record of the run, as in C(fleet-report.json).
  returned: always
  type: dict
  sample: {"started": "2025-03-01T08:00:00Z", "ended": "2025-03-01T08:00:40Z", "attempted": 20, "checked": 19,
           "unreachable": 1, "refused": 0, "play_failed": false}
pruned:
  description: The hosts whose rows were removed.
  returned: always
  type: list
  elements: str
report_dir:
  description: The report's folder, as an absolute path.
  returned: always
  type: str
"""
