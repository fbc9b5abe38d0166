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
import tempfile
from datetime import datetime, timezone
from urllib.parse import quote

from jinja2 import Environment, FileSystemLoader

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase

# Worst first: a mismatch is a finding, an unreadable host answered but could
# not be checked, an unreachable one did not answer.
RESULTS = ("mismatch", "unreadable", "unreachable", "match")
# mm-tool's exit-status bits, as mm-tool(8) names them.
BITS = (
    (1, "command line not understood"),
    (2, "module not found or a file unreadable"),
    (4, "a system tool failed"),
    (8, "a field does not match or is not stored"),
    (16, "a system value is empty or unknown"),
)
COLUMNS = ("host", "result", "exit_status", "checked", "mismatched_fields", "missing", "unexpected", "error")
STATE = "fleet-report.json"
# The results the role's verify tasks register.
RUNS = ("mm_check_run", "mm_check_run_reported")
# Spreadsheets run a cell that starts with one of these as a formula.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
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
    """The host's row and the report text to keep, from its registered run."""
    if run.get("unreachable"):
        return new_row(host, "unreachable", checked, error=str(run.get("msg", ""))), None
    text = str(run.get("stdout") or "")
    try:
        report = json.loads(text)
    except ValueError:
        report = None
    if not isinstance(report, dict):
        error = str(run.get("stderr") or "").strip() or str(run.get("msg") or "") or "mm-tool printed no report"
        return new_row(host, "unreadable", checked, error=error), None
    fields = report.get("fields") or []
    failed_tools = []
    for field in fields:
        if field.get("status") == "tool_failed" and field.get("system") and field["system"] not in failed_tools:
            failed_tools.append(field["system"])
    # The tool's own words: its error, or what the failed system tools said.
    error = (report.get("error") or {}).get("message") or "; ".join(failed_tools)
    findings = [f for f in fields if f.get("status") not in ("match", "tool_failed")]
    # The result is the report's own, so that every consumer of the report
    # classifies a host alike.
    result = report.get("result")
    if result not in ("match", "mismatch", "unreadable"):
        result = "unreadable"
        error = error or "the report states no result: the host needs mm-tool 1.1.0 or later"
    row = new_row(host, result, checked, exit_status=report.get("exit_status"),
                  error=error, report=report_path, findings=findings)
    return row, text


def summary(row):
    """One line for the host's failure message."""
    detail = ", ".join(row["mismatched_fields"]) if row["result"] == "mismatch" else row["error"]
    return f"{row['host']}: {row['result']}" + (f": {detail}" if detail else "")


def exit_words(status):
    """The exit status as the bits it holds, named, with the number beside."""
    if status is None:
        return ""
    if status == 0:
        return "no finding (0)"
    words = [name for bit, name in BITS if status & bit]
    return f"{'; '.join(words) or 'unknown'} ({status})"


def element_id(host):
    """An id for the host's row made of letters, digits and '-' only: any
    other character is written as _HEX_, so two hosts never share one."""
    return "host-" + "".join(
        c if c.isascii() and (c.isalnum() or c == "-") else f"_{ord(c):x}_" for c in host)


def csv_cell(value):
    """A cell that reads back as the value: lists as JSON arrays, and a text
    a spreadsheet would run as a formula behind a leading apostrophe."""
    if value is None:
        return ""
    if isinstance(value, list):
        return json.dumps(value, ensure_ascii=False)
    text = str(value)
    return "'" + text if text.startswith(FORMULA_STARTS) else text


def write_whole(path, text):
    """Writes the file whole, so a reader never sees half of it."""
    folder = os.path.dirname(path)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".", suffix=".tmp")
    try:
        with os.fdopen(handle, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


class ActionModule(ActionBase):
    _supports_check_mode = True
    _VALID_ARGS = frozenset(("dir",))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        folder = self._task.args.get("dir")
        if not folder:
            raise AnsibleActionFail("dir is required: the controller's folder for the fleet report")
        folder = os.path.realpath(os.path.expanduser(str(folder)))
        hosts_folder = os.path.join(folder, "hosts")
        os.makedirs(hosts_folder, mode=0o755, exist_ok=True)

        state_path = os.path.join(folder, STATE)
        old = {}
        if os.path.exists(state_path):
            with open(state_path, encoding="utf-8") as f:
                old = {row["host"]: row for row in json.load(f)["hosts"]}

        checked = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        active = set(task_vars.get("ansible_play_hosts", []))
        rows = dict(old)
        this_run = {}
        for host in task_vars.get("ansible_play_hosts_all", []):
            host = str(host)
            variables = task_vars["hostvars"][host]
            # The role's two verify tasks: one ran, the other was skipped.
            runs = [variables[n] for n in RUNS if n in variables and not variables[n].get("skipped")]
            run = runs[0] if runs else None
            name = quote(host, safe="") + ".json"
            if run is None:
                if host in active:
                    # Not checked in this run (left out by its tags): the
                    # host keeps its row.
                    continue
                row, text = new_row(host, "unreadable", checked,
                                    error="the play failed on this host before its check"), None
            else:
                row, text = row_from_run(host, run, checked, "hosts/" + name)
            report_file = os.path.join(hosts_folder, name)
            if text is None:
                if os.path.exists(report_file):
                    os.unlink(report_file)
            else:
                write_whole(report_file, text)
            rows[host] = row
            this_run[host] = {"result": row["result"], "summary": summary(row)}

        ordered = sorted(rows.values(), key=lambda r: (RESULTS.index(r["result"]), r["host"]))
        counts = {r: sum(1 for row in ordered if row["result"] == r) for r in RESULTS}

        def without_time(row):
            return {k: v for k, v in row.items() if k != "checked"}

        changed_hosts = sorted(h for h in rows if h not in old or without_time(old[h]) != without_time(rows[h]))
        paths = [state_path] + [os.path.join(folder, "fleet-report." + kind) for kind in ("csv", "html")]
        result["changed"] = bool(changed_hosts) or not all(os.path.exists(p) for p in paths)

        write_whole(state_path, json.dumps({"format_version": 1, "hosts": ordered},
                                           ensure_ascii=False, indent=2) + "\n")
        table = io.StringIO()
        writer = csv.writer(table)
        writer.writerow(COLUMNS)
        for row in ordered:
            writer.writerow([csv_cell(row[c]) for c in COLUMNS])
        write_whole(paths[1], table.getvalue())
        write_whole(paths[2], self._render_page(ordered, counts, checked))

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

    def _render_page(self, rows, counts, made):
        template = self._find_needle("templates", "fleet-report.html.j2")
        environment = Environment(loader=FileSystemLoader(os.path.dirname(template)),
                                  autoescape=True, keep_trailing_newline=True,
                                  trim_blocks=True, lstrip_blocks=True)
        environment.filters.update(exit_words=exit_words, element_id=element_id,
                                   url=lambda path: quote(path))
        environment.tests["russian"] = lambda text: bool(CYRILLIC.search(str(text or "")))
        page = environment.get_template(os.path.basename(template))
        return page.render(rows=rows, counts=counts, results=RESULTS, made=made)
