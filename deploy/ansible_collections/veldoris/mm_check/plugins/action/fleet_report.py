# -*- coding: utf-8 -*-
"""Writes the fleet report on the controller, once per play (or batch): each
host's attempt of this run (registered by the verify step) merged into the
host's row, the rows of hosts left out kept, those of hosts gone from the
inventory marked stale and, when asked, pruned; then the three fleet files."""

from __future__ import annotations

import os
from datetime import datetime, timezone

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import fleet_files, fleet_rows

ARGUMENTS = {
    "dir": {"type": "path", "required": True},
    "prune_after_days": {"type": "int"},
}
# The verify step's registered result.
RUN = "mm_check_run"


class ActionModule(ActionBase):
    _supports_check_mode = True
    _VALID_ARGS = frozenset(ARGUMENTS)

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec=ARGUMENTS)
        days = args["prune_after_days"]
        if days is not None and days < 0:
            raise AnsibleActionFail("prune_after_days must be 0 or more")
        folder = os.path.realpath(os.path.expanduser(args["dir"]))
        fleet_files.make_folders(folder)
        old = self._read_state(folder)

        attempts, attempted, refused, previewed = this_run(task_vars)
        rows = dict(old)
        for host, attempt in attempts.items():
            if host not in previewed:
                rows[host] = fleet_rows.merged_row(host, old.get(host), attempt)
        rows = fleet_rows.with_inventory(rows, set(task_vars["groups"].get("all", [])))
        pruned = fleet_rows.prunable(rows, days, datetime.now(timezone.utc)) if days is not None else []
        for host in pruned:
            del rows[host]
        changed_hosts = sorted(h for h in set(rows) | set(old)
                               if h not in rows or h not in old
                               or fleet_rows.without_times(old[h]) != fleet_rows.without_times(rows[h]))

        written = fleet_rows.now()
        started = min((a["checked"] for a in attempts.values()), default=written)
        run = fleet_rows.run_record(started, written, attempted, attempts, refused)
        state = fleet_rows.document(rows, run, written)
        # Every row is built: the files now, the page last, as it links the others.
        fleet_files.write_whole(folder, fleet_files.STATE, fleet_rows.document_text(state))
        fleet_files.write_whole(folder, fleet_files.CSV, fleet_files.csv_text(state["hosts"]))
        fleet_files.write_whole(folder, fleet_files.PAGE, fleet_files.page_text(state))
        for host in pruned:
            fleet_files.remove_reports(folder, host)

        if changed_hosts and self._task.diff:
            def lines(source):
                return "".join(f"{h}: {_state_words(source[h])}\n" for h in changed_hosts if h in source)
            path = os.path.join(folder, fleet_files.STATE)
            result["diff"] = {"before_header": path, "after_header": path, "before": lines(old), "after": lines(rows)}

        counts, status = state["counts"], state["status"]
        result.update(
            changed=bool(changed_hosts), msg=_summary(counts, status, attempts, run, folder, pruned, previewed),
            hosts={h: {"result": a["result"], "summary": fleet_rows.summary(h, a)} for h, a in attempts.items()},
            counts=counts, status=status, run=run, report_dir=folder, pruned=pruned,
            # AWX keeps these with the job; so does ansible-playbook with
            # show_custom_stats.
            ansible_stats={"data": {"mm_check": {"status": status, "counts": counts, "run": run}}, "per_host": False,
                           "aggregate": False})
        if status & fleet_rows.NOTHING_CHECKED:
            result.update(failed=True, msg=f"no host answered the check: {result['msg']}")
        return result

    def _read_state(self, folder):
        """The rows of the report in the folder. A report that cannot be read
        back is moved aside, not overwritten, and the report starts anew."""
        path = os.path.join(folder, fleet_files.STATE)
        if not os.path.exists(path):
            return {}
        try:
            with open(path, encoding="utf-8") as f:
                return fleet_rows.rows_of_document(f.read())
        except (OSError, ValueError, KeyError, TypeError, RecursionError) as e:
            aside = f"{path}.unreadable-{datetime.now(timezone.utc).strftime('%Y%m%dT%H%M%SZ')}"
            os.replace(path, aside)
            self._display.warning(f"The fleet report {path} could not be read back ({e}): moved to {aside}")
            return {}


def this_run(task_vars):
    """host -> the attempt the verify step registered for it in this play,
    the number of hosts that ran the step and of those it refused (their
    arguments, before any check), and the hosts whose attempt previews
    acceptances they do not hold yet. Hosts without an attempt (left out by
    tags, before their batch, refused) keep their rows, and so do those
    previewed: a preview is not the host's state."""
    attempts, attempted, refused, previewed = {}, 0, 0, set()
    for host in task_vars.get("ansible_play_hosts_all", []):
        run = task_vars["hostvars"][host].get(RUN)
        if not isinstance(run, dict):
            continue
        attempted += 1
        if "attempt" in run:
            attempt = fleet_rows.checked_attempt(run["attempt"])
            attempts[str(host)] = attempt or fleet_rows.attempt(
                "unreadable", fleet_rows.now(), error="the check's result is malformed")
            if attempt and run.get("previewed") is True:
                previewed.add(str(host))
        elif run.get("failed"):
            refused += 1
    return attempts, attempted, refused, previewed


def _state_words(row):
    last = row["last_check"]
    return row["result"] + (f" (last check: {last['result']})" if last and last["result"] != row["result"] else "")


def _summary(counts, status, attempts, run, folder, pruned, previewed):
    named = "; ".join(
        f"{r}: " + ", ".join(sorted(h for h, a in attempts.items() if a["result"] == r))
        for r in fleet_rows.FAILING if any(a["result"] == r for a in attempts.values()))
    known = f" (and {counts['known_mismatch']} unchecked since one)" if counts["known_mismatch"] else ""
    return ("mm-check fleet: " + ", ".join(f"{counts[r]} {r}" + (known if r == "mismatch" else "")
                                           for r in fleet_rows.NAMES)
            + (f", {counts['stale']} stale" if counts["stale"] else "")
            + (f", {counts['changed']} changed" if counts["changed"] else "")
            + f"; status {status}; {run['checked']} of {run['attempted']} hosts checked"
            + f"; report in {os.path.join(folder, fleet_files.PAGE)}" + (f"; {named}" if named else "")
            + (f"; pruned {', '.join(pruned)}" if pruned else "")
            + (f"; rows kept, as the check previewed acceptances: {', '.join(sorted(previewed))}" if previewed else ""))
