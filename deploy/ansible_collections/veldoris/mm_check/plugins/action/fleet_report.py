# -*- coding: utf-8 -*-
"""Writes the fleet report on the controller from every host's registered
mm-tool verify --json result, in one pass: the reports travel in the results
already, so no host needs a copy task of its own."""

from __future__ import annotations

import csv
import io
import json
import os
import re
from datetime import datetime, timezone
from urllib.parse import quote

from jinja2 import Environment, FileSystemLoader

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import fleet_files, host_report

# Worst first: a mismatch is a finding, an unreadable host answered but could
# not be checked, an unreachable one did not answer.
RESULTS = ("mismatch", "unreadable", "unreachable", "match")
COLUMNS = ("host", "result", "exit_status", "checked", "mismatched_fields", "missing", "unexpected", "error")
STATE = "fleet-report.json"
# The results the role's verify tasks register.
RUNS = ("mm_check_run", "mm_check_run_reported")
CYRILLIC = re.compile("[\u0400-\u04ff]")


def new_row(host, result, checked, exit_status=None, error="", report="", findings=()):
    findings = list(findings)
    # Only a field read on both sides has items that differ.
    compared = [f for f in findings if f.get("status") in ("mismatch", "not_stored")]
    return {
        "host": host,
        "result": result,
        "exit_status": exit_status,
        "checked": checked,
        "mismatched_fields": [f.get("key", "") for f in findings],
        "missing": [i for f in compared for i in f.get("missing", [])],
        "unexpected": [i for f in compared for i in f.get("unexpected", [])],
        "error": error,
        "report": report,
        "findings": findings,
    }


def row_from_run(host, run, checked, report_path):
    """The host's row and the report text to keep, from its registered run.
    Nothing in the run is trusted: a report that breaks the rules of
    mm-tool's schema makes the host unreadable, saying why."""
    if not isinstance(run, dict):
        return new_row(host, "unreadable", checked, error="the check gave no result"), None
    if run.get("unreachable"):
        return new_row(host, "unreachable", checked, error=str(run.get("msg", ""))), None
    text = run.get("stdout") if isinstance(run.get("stdout"), str) else ""
    try:
        report = host_report.parse(text)
    except host_report.Malformed as e:
        said = run.get("stderr") if isinstance(run.get("stderr"), str) else ""
        if not text.strip():
            error = said.strip() or str(run.get("msg") or "") or "mm-tool printed no report"
        else:
            error = f"mm-tool's report is malformed: {e}"
        return new_row(host, "unreadable", checked, error=error), None
    failed_tools = []
    for field in report["fields"]:
        if field["status"] == "tool_failed" and field["system"] and field["system"] not in failed_tools:
            failed_tools.append(field["system"])
    # The tool's own words: its error, or what the failed system tools said.
    error = (report["error"] or {}).get("message") or "; ".join(failed_tools)
    findings = [f for f in report["fields"] if f["status"] not in ("match", "tool_failed")]
    # The result is the report's own, so that every consumer of the report
    # classifies a host alike.
    row = new_row(host, report["result"], checked, exit_status=int(report["exit_status"]),
                  error=error, report=report_path, findings=findings)
    return row, text


def summary(row):
    """One line for the host's failure message."""
    detail = ", ".join(row["mismatched_fields"]) if row["result"] == "mismatch" else row["error"]
    return f"{row['host']}: {row['result']}" + (f": {detail}" if detail else "")


class ActionModule(ActionBase):
    _supports_check_mode = True
    _VALID_ARGS = frozenset(("dir",))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        folder = self._task.args.get("dir")
        if not folder:
            raise AnsibleActionFail("dir is required: the controller's folder for the fleet report")
        folder = os.path.realpath(os.path.expanduser(str(folder)))
        fleet_files.make_folders(folder)

        state_path = os.path.join(folder, STATE)
        old = self._read_state(state_path)

        checked = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        active = set(task_vars.get("ansible_play_hosts", []))
        rows = dict(old)
        this_run = {}
        texts = {}
        for host in task_vars.get("ansible_play_hosts_all", []):
            host = str(host)
            variables = task_vars["hostvars"][host]
            # The role's two verify tasks: one ran, the other was skipped.
            runs = [variables[n] for n in RUNS
                    if n in variables and not (isinstance(variables[n], dict) and variables[n].get("skipped"))]
            run = runs[0] if runs else None
            name = fleet_files.report_name(host)
            if run is None:
                if host in active:
                    # Not checked in this run (left out by its tags): the
                    # host keeps its row.
                    continue
                row, text = new_row(host, "unreadable", checked,
                                    error="the play failed on this host before its check"), None
            else:
                row, text = row_from_run(host, run, checked, name)
            texts[name] = text
            rows[host] = row
            this_run[host] = {"result": row["result"], "summary": summary(row)}
        # Every row is built: the files now.
        for name, text in texts.items():
            if text is None:
                if os.path.exists(os.path.join(folder, name)):
                    os.unlink(os.path.join(folder, name))
            else:
                fleet_files.write_whole(folder, name, text)

        ordered = sorted(rows.values(), key=lambda r: (RESULTS.index(r["result"]), r["host"]))
        counts = {r: sum(1 for row in ordered if row["result"] == r) for r in RESULTS}

        def without_time(row):
            return {k: v for k, v in row.items() if k != "checked"}

        changed_hosts = sorted(h for h in rows if h not in old or without_time(old[h]) != without_time(rows[h]))
        paths = [state_path] + [os.path.join(folder, "fleet-report." + kind) for kind in ("csv", "html")]
        result["changed"] = bool(changed_hosts) or not all(os.path.exists(p) for p in paths)

        page = self._render_page(ordered, counts, checked)
        fleet_files.write_whole(folder, STATE, json.dumps({"format_version": 1, "hosts": ordered},
                                                          ensure_ascii=False, indent=2) + "\n")
        table = io.StringIO()
        writer = csv.writer(table)
        writer.writerow(COLUMNS)
        for row in ordered:
            writer.writerow([fleet_files.csv_cell(row[c]) for c in COLUMNS])
        fleet_files.write_whole(folder, "fleet-report.csv", table.getvalue())
        fleet_files.write_whole(folder, "fleet-report.html", page)

        if changed_hosts and self._task.diff:
            def lines(source):
                return "".join(f"{h}: {source[h]['result']}\n" for h in changed_hosts if h in source)
            result["diff"] = {"before_header": state_path, "after_header": state_path,
                              "before": lines(old), "after": lines(rows)}

        named = "; ".join(
            f"{r}: " + ", ".join(h for h in sorted(this_run) if this_run[h]["result"] == r)
            for r in RESULTS[:3] if any(v["result"] == r for v in this_run.values()))
        result["msg"] = (
            "mm-check fleet: " + ", ".join(f"{counts[r]} {r}" for r in RESULTS)
            + f"; report in {paths[2]}" + (f"; {named}" if named else ""))
        result["hosts"] = this_run
        result["counts"] = counts
        result["report_dir"] = folder
        return result

    def _read_state(self, path):
        """The rows of the report in the folder. One that cannot be read back
        is moved aside, not overwritten, and the report starts anew."""
        if not os.path.exists(path):
            return {}
        try:
            with open(path, encoding="utf-8") as f:
                rows = json.load(f)["hosts"]
            if not all(isinstance(r, dict) and isinstance(r.get("host"), str) and r.get("result") in RESULTS
                       for r in rows):
                raise ValueError("a row is malformed")
            return {row["host"]: row for row in rows}
        except (OSError, ValueError, KeyError, TypeError, RecursionError) as e:
            aside = f"{path}.unreadable-{datetime.now(timezone.utc).strftime('%Y%m%dT%H%M%SZ')}"
            os.replace(path, aside)
            self._display.warning(f"The fleet report {path} could not be read back ({e}): moved to {aside}")
            return {}

    def _render_page(self, rows, counts, made):
        template = self._find_needle("templates", "fleet-report.html.j2")
        environment = Environment(loader=FileSystemLoader(os.path.dirname(template)),
                                  autoescape=True, keep_trailing_newline=True,
                                  trim_blocks=True, lstrip_blocks=True)
        environment.filters.update(exit_words=fleet_files.exit_words, element_id=fleet_files.element_id,
                                   url=lambda path: quote(path))
        environment.tests["russian"] = lambda text: bool(CYRILLIC.search(str(text or "")))
        page = environment.get_template(os.path.basename(template))
        return page.render(rows=rows, counts=counts, results=RESULTS, made=made)
