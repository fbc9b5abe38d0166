# -*- coding: utf-8 -*-
# The host's half of the action plugin of the same name, which checks its
# arguments, makes the command line and turns what this gives back into the
# host's attempt: the acceptances written and the check run in one module
# call, so that a host costs one task.

DOCUMENTATION = r"""
module: verify
short_description: Run mm-tool verify --json on the host and keep what it found for the fleet report
description:
  - Writes the host's acceptances when I(accepted) is given, then runs
    C(mm-tool verify --json) on the host (in check mode too, writing
    nothing there) and turns what came back into the host's attempt, its
    result (C(match), C(mismatch), C(accepted), C(unreadable),
    C(unreachable)), the words of what went wrong (the report's error,
    warnings and errors, a module's standard error, the connection's
    message), the findings, the acceptances and since when the host has
    been in that state.
  - A report that breaks the rules of mm-tool's report schema (format 3, or
    format 2 of an older mm-tool) makes the host C(unreadable), as does one
    whose stated result or exit status its fields, its acceptances in
    force, its error or the command's real exit status contradict, one
    made more than 10 minutes before the check started (the clock skew
    allowed) and a completed check with fewer than the nine fields; the
    message names the contradiction. Lists are cut at 64 items. A
    well-formed report is kept on the controller in I(report_dir),
    C(hosts/NAME.json) for a completed check and
    C(hosts/NAME.unreadable.json) otherwise.
  - Fails the host when its result is in I(fail_on), an unreachable host as
    unreachable; a host whose result is not in I(fail_on) is only reported.
  - Changed only when the acceptances file was (or, in check mode, would
    be) written; with C(--diff) the file's text before and after is shown.
  - In check mode with I(accepted), mm-tool reads those acceptances from a
    private copy, so the result previews what they would do; the host's
    file is left as it is. When they differ from the file's, the result is
    marked I(previewed), no report is kept on the controller and the fleet
    report keeps the host's row as it was, since a preview is not the
    host's state.
version_added: 1.1.0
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
    description:
      - The results that fail the host, a list (a text is refused).
      - C(accepted) fails nothing unless named here.
    type: list
    elements: str
    choices: [mismatch, unreadable, unreachable, accepted]
    default: [mismatch, unreadable, unreachable]
  kept_report:
    description:
      - The host's kept report, given to mm-tool as C(--save-report) so that
        the report says since when the host has been in its state and the
        host's history of changes goes on; the daily service's by default.
      - Left out in check mode, when its folder does not exist (the service
        makes it at its first run) and when empty; the fleet report then
        tells since when by its own runs.
    type: str
    default: /var/lib/mm-check/last-report.json
  accepted:
    description:
      - The host's acceptances, each one exact difference of one field with
        its reason and end. Given (an empty list too), they are written to
        I(accepted_file) before the check, replacing what the file held;
        unset, the file is left as it is.
      - The values are compared as mm-tool compares them (spaces removed,
        trimmed, lower-cased), so they may be given as the page shows them.
    type: list
    elements: dict
    suboptions:
      field:
        description: The field, as the report names it.
        type: str
        required: true
        choices: [Dev_name, Dev_serial, CPU (Version), Memory (Serial Number), Memory (Part Number),
                  Disk (Serial Number), Disk (Model Number), Baseboard (Product Name), Baseboard (Serial Number)]
      recorded:
        description: The value the module's record holds.
        type: str
        required: true
      found:
        description: The value found on the computer.
        type: str
        required: true
      reason:
        description: Why, such as a ticket.
        type: str
        required: true
      by:
        description: Who accepted it.
        type: str
        required: true
      until:
        description: The last day it holds, C(YYYY-MM-DD), at most a year from today.
        type: str
        required: true
  accepted_file:
    description: The host's file of acceptances, root's, given to mm-tool as C(--accepted).
    type: str
    default: /etc/mm-check/accepted.json
attributes:
  check_mode:
    support: full
    details:
      - The check runs in check mode too, with the acceptances given (a private copy); the host's acceptances
        file and the kept report are not written.
  diff_mode:
    support: full
    details: The acceptances file's text before and after, when it would change.
"""

EXAMPLES = r"""
- name: Run mm-tool verify --json
  veldoris.mm_check.verify:
    report_dir: /srv/mm-check/fleet
    fail_on: [mismatch]
    accepted:
      - field: Disk (Serial Number)
        recorded: TW0HN71H5508549A1220
        found: WS10SM2A
        reason: INC-1042, disk replaced under warranty
        by: ivanov
        until: "2027-01-31"
  register: mm_check_run
"""

RETURN = r"""
attempt:
  description: What the check found, as the fleet report takes it.
  returned: success
  type: dict
  sample: {"result": "mismatch", "checked": "2025-03-01T08:00:00Z", "error": "", "exit_status": 8,
           "report": "hosts/pc-2.json", "since": "2025-02-20T08:00:00Z", "acceptances": [],
           "findings": [{"key": "Disk (Serial Number)", "status": "mismatch"}]}
previewed:
  description:
    - True when, in check mode, the result comes from acceptances that the
      host's file does not hold yet; the fleet report keeps the host's row.
  returned: success
  type: bool
"""

import grp
import json
import os
import shutil
import tempfile
from datetime import datetime, timezone

from ansible.module_utils._text import to_text
from ansible.module_utils.basic import AnsibleModule

# The file as mm-tool's accept writes it: root's, readable by adm (it holds
# serial numbers), in a folder only root may change.
FILE_MODE = 0o640
FOLDER_MODE = 0o755
GROUP = "adm"
# mm-tool reads no larger file; a larger one here is not one of ours.
MAX_FILE = 256 * 1024
# What makes two acceptances the same; when one was written is not.
IDENTITY = ("field", "recorded", "found", "reason", "by", "until")


def main():
    module = AnsibleModule(
        argument_spec={
            "argv": {"type": "list", "elements": "str", "required": True},
            "kept_report": {"type": "str", "default": ""},
            "accepted_file": {"type": "str", "required": True},
            "accepted": {"type": "list", "elements": "dict"},
        },
        supports_check_mode=True)
    params = module.params
    changed, diff, preview = False, None, None
    argv = params["argv"]
    if params["accepted"] is not None:
        path = params["accepted_file"]
        before, after, changed = planned_acceptances(path, params["accepted"])
        if changed:
            diff = {"before_header": path, "after_header": path, "before": before, "after": after}
        try:
            if module.check_mode:
                # mm-tool reads the acceptances given, not the host's: the
                # check previews what they would do, writing nothing.
                preview = tempfile.mkdtemp(prefix="mm-check-preview.")
                _write_whole(os.path.join(preview, "accepted.json"), after)
                argv = with_accepted(argv, os.path.join(preview, "accepted.json"))
            elif changed:
                _write_whole(path, after)
        except OSError as e:
            module.fail_json(msg=f"the acceptances could not be written to {path}: {e}")
    try:
        rc, stdout, stderr = module.run_command(argv + kept_report_args(params["kept_report"], module.check_mode),
                                                encoding=None)
    finally:
        if preview is not None:
            shutil.rmtree(preview, ignore_errors=True)
    # Acceptances the host's file does not hold yet: the result is a preview.
    module.exit_json(changed=changed, rc=rc, stdout=to_text(stdout), stderr=to_text(stderr),
                     previewed=preview is not None and changed, **({"diff": diff} if diff else {}))


def with_accepted(argv, path):
    """The command line with the file after --accepted replaced by path."""
    at = argv.index("--accepted")
    return argv[:at + 1] + [path] + argv[at + 2:]


def kept_report_args(path, check_mode):
    """--save-report PATH when the report may be kept there."""
    if not path or check_mode or not os.path.isdir(os.path.dirname(path) or "."):
        return []
    return ["--save-report", path]


def write_acceptances(path, entries, check_mode):
    """Makes the file hold exactly these acceptances, root's with FILE_MODE,
    written whole; an acceptance already there keeps the time it was first
    written. True when the file was (or, in check mode, would be) written."""
    _, after, changed = planned_acceptances(path, entries)
    if changed and not check_mode:
        _write_whole(path, after)
    return changed


def planned_acceptances(path, entries):
    """The file's text now ('' when there is none of ours), the text it is
    to hold, and whether it must be written for that."""
    current = _read(path)
    document = {"format_version": 1, "accepted": with_times(entries, current, _now())}
    after = json.dumps(document, indent=4, sort_keys=True, ensure_ascii=False) + "\n"
    before = json.dumps(current, indent=4, sort_keys=True, ensure_ascii=False) + "\n" if current else ""
    return before, after, not (current == document and _is_ours(path))


def with_times(entries, current, now):
    """The entries, each with the time the same acceptance has in the
    current document, or now."""
    known = {}
    for item in (current or {}).get("accepted", []):
        if isinstance(item, dict) and isinstance(item.get("accepted"), str):
            known.setdefault(tuple(item.get(k) for k in IDENTITY), item["accepted"])
    return [dict({k: entry[k] for k in IDENTITY}, accepted=known.get(tuple(entry[k] for k in IDENTITY), now))
            for entry in entries]


def _read(path):
    """The file's document, or None when there is no readable one of ours."""
    try:
        if os.path.islink(path) or os.path.getsize(path) > MAX_FILE:
            return None
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError, RecursionError):
        return None
    return document if isinstance(document, dict) and isinstance(document.get("accepted"), list) else None


def _is_ours(path):
    st = os.lstat(path)
    return (st.st_uid == 0 and st.st_gid == _group() and (st.st_mode & 0o7777) == FILE_MODE
            and not os.path.islink(path))


def _group():
    try:
        return grp.getgrnam(GROUP).gr_gid
    except KeyError:
        return 0


def _write_whole(path, text):
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, mode=FOLDER_MODE, exist_ok=True)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".accepted.", suffix=".tmp")
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as f:
            os.fchown(f.fileno(), 0, _group())
            os.fchmod(f.fileno(), FILE_MODE)
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def _now():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


if __name__ == "__main__":
    main()
