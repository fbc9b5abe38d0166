# -*- coding: utf-8 -*-
"""Writes the host's acceptances and runs mm-tool verify --json on the host
in one module call (the module of the same name), and turns whatever came
back (a report, a lie, a module failure, no answer) into the host's attempt
for the fleet report, keeping the report it printed; fails the host when its
result is one the play fails on. The arguments are checked here, in the same
pass: this is the one task every host runs."""

from __future__ import annotations

from datetime import date, datetime, timedelta, timezone

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.plugins.action import ActionBase

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import fleet_files, fleet_rows, host_report

ACCEPTANCE = {name: {"type": "str", "required": True} for name in ("recorded", "found", "reason", "by", "until")}
ACCEPTANCE["field"] = {"type": "str", "required": True, "choices": list(host_report.FIELD_KEYS)}
ARGUMENTS = {
    "report_dir": {"type": "str", "required": True},
    "tool": {"type": "str", "default": "/usr/sbin/mm-tool"},
    "port": {"type": "str", "default": ""},
    "verify_args": {"type": "list", "elements": "str", "default": []},
    "environment": {"type": "dict", "default": {}},
    "fail_on": {"type": "list", "elements": "str", "choices": list(fleet_rows.FAILING),
                "default": list(fleet_rows.FAILING_BY_DEFAULT)},
    "kept_report": {"type": "str", "default": "/var/lib/mm-check/last-report.json"},
    "accepted": {"type": "list", "elements": "dict", "options": ACCEPTANCE},
    "accepted_file": {"type": "str", "default": "/etc/mm-check/accepted.json"},
}
# Ansible's argument checking would turn a text into a list or a mapping
# ("mismatch" into [mismatch], "A=1" into {A: 1}), which is seldom what was
# meant: refused.
STRICT_TYPES = {"verify_args": (list, "list"), "environment": (dict, "mapping"), "fail_on": (list, "list"),
                "accepted": (list, "list")}
SKEW = fleet_rows.CLOCK_SKEW
SKEW_MINUTES = int(SKEW.total_seconds() // 60)
# As mm-tool accept: an acceptance ends within a year.
MAX_DAYS = 366


class ActionModule(ActionBase):
    _supports_check_mode = True
    _VALID_ARGS = frozenset(ARGUMENTS)

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        refused = self._refused_types()
        if refused:
            return dict(result, failed=True, msg=refused)
        _, args = self.validate_argument_spec(argument_spec=ARGUMENTS)
        try:
            args["accepted"] = acceptances(args["accepted"], datetime.now(timezone.utc).date())
        except ValueError as e:
            return dict(result, failed=True, msg=str(e))
        host = str(task_vars["inventory_hostname"])
        attempt, written, diff, previewed = self._attempt(host, args, task_vars)
        result.update(changed=written, attempt=attempt, previewed=previewed, msg=fleet_rows.summary(host, attempt))
        if diff and self._task.diff:
            result["diff"] = diff
        if attempt["result"] in args["fail_on"]:
            # Ansible counts an unreachable host apart from a failed one.
            result["unreachable" if attempt["result"] == "unreachable" else "failed"] = True
        return result

    def _refused_types(self):
        return "; ".join(
            f"{name} must be a {word}, not {type(self._task.args[name]).__name__}"
            for name, (kind, word) in STRICT_TYPES.items()
            if self._task.args.get(name) is not None and not isinstance(self._task.args[name], kind))

    def _attempt(self, host, args, task_vars):
        """The attempt, whether the host's acceptances were (in check mode:
        would be) written, their file's change, and whether the attempt
        previews acceptances the host does not hold yet."""
        checked = fleet_rows.now()
        try:
            run = self._run_check(args, task_vars)
        except AnsibleConnectionFailure as e:
            return fleet_rows.attempt("unreachable", checked, error=str(e)), False, None, False
        except AnsibleError as e:
            # Connected, but the command could not start: a become prompt
            # without a password, for one.
            return fleet_rows.attempt("unreadable", checked, error=f"the check could not start: {e}"), False, None, False
        written = isinstance(run, dict) and run.get("changed") is True
        diff = run.get("diff") if written and isinstance(run.get("diff"), dict) else None
        previewed = isinstance(run, dict) and run.get("previewed") is True
        folder = None if previewed else args["report_dir"]
        return attempt_from_run(host, run, checked, folder), written, diff, previewed

    def _run_check(self, args, task_vars):
        argv = ([args["tool"], "verify", "--json", "--accepted", args["accepted_file"]]
                + (["--port", args["port"]] if args["port"] else []) + args["verify_args"])
        # As the environment keyword would give it to the command.
        self._task.environment = [{str(k): str(v) for k, v in args["environment"].items()}]
        try:
            return self._execute_module(
                module_name="veldoris.mm_check.verify", task_vars=task_vars,
                module_args={"argv": argv, "kept_report": args["kept_report"], "accepted_file": args["accepted_file"],
                             "accepted": args["accepted"]})
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)


def acceptances(entries, today):
    """The acceptances as the host's file holds them, the values in the form
    mm-tool compares; None stays None (the file is left alone). Raises
    ValueError for one without a reason, a name or a date within a year."""
    if entries is None:
        return None
    last_day = today + timedelta(days=MAX_DAYS)
    out = []
    for i, entry in enumerate(entries):
        where = f"accepted[{i}] ({entry['field']})"
        for name in ("reason", "by"):
            if not entry[name].strip():
                raise ValueError(f"{where}: {name} is empty")
        if not host_report.is_date(entry["until"]):
            raise ValueError(f"{where}: until {entry['until']!r} is not a date of the form YYYY-MM-DD")
        if date.fromisoformat(entry["until"]) > last_day:
            raise ValueError(f"{where}: until {entry['until']} is more than a year away (at most {last_day})")
        out.append(dict(entry, recorded=host_report.compared(entry["recorded"]),
                        found=host_report.compared(entry["found"])))
    return out


def attempt_from_run(host, run, checked, folder):
    """The attempt from the command's result; a well-formed report is kept
    under folder: hosts/NAME.json for a completed check, the evidence a later
    failed attempt leaves in place, hosts/NAME.unreadable.json otherwise.
    Without a folder (a preview) nothing is kept."""
    if not isinstance(run, dict):
        return fleet_rows.attempt("unreadable", checked, error="the check gave no result")
    if "module_stderr" in run or "module_stdout" in run:
        cause = _text(run.get("module_stderr")).strip() or _text(run.get("module_stdout")).strip()
        return fleet_rows.attempt("unreadable", checked, error=f"the host could not run the check: {cause}")
    stdout = _text(run.get("stdout"))
    try:
        report = host_report.parse(stdout)
    except host_report.Malformed as e:
        said = _text(run.get("stderr")).strip() or _text(run.get("msg")).strip()
        if not stdout.strip() and said:
            return fleet_rows.attempt("unreadable", checked, error=said)
        return fleet_rows.attempt("unreadable", checked, error=f"mm-tool's report is malformed: {e}")
    rc = run.get("rc")
    contradiction = host_report.contradiction(report, rc if host_report.is_integer(rc) else None)
    if contradiction is None and fleet_rows.parse_time(report["time"]) < fleet_rows.parse_time(checked) - SKEW:
        contradiction = (f"the report was made at {report['time']} (the host's clock), before this check started "
                         f"at {checked} beyond the {SKEW_MINUTES} minutes the clocks may differ")
    if contradiction is not None:
        return fleet_rows.attempt("unreadable", checked, exit_status=rc if host_report.is_integer(rc) else None,
                                  error=f"mm-tool's report is not believed: {contradiction}")
    if folder is None:
        return fleet_rows.attempt_from_report(report, checked, None)
    kind = fleet_files.REPORT_KINDS[0 if fleet_rows.BY_NAME[report["result"]].completed else 1]
    path = fleet_files.report_name(host, kind)
    fleet_files.make_folders(folder)
    fleet_files.write_whole(folder, path, stdout)
    return fleet_rows.attempt_from_report(report, checked, path)


def _text(value):
    return value if isinstance(value, str) else ""
