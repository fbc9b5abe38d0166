# -*- coding: utf-8 -*-
"""A host's report as the controller takes it in: a table of reports that
keep or break the rules of mm-tool's report schema, each accepted or refused
with the rule it broke, and the code's verdict beside the schema's own where
the schema and a JSON Schema library are at hand."""

import copy
import json
from pathlib import Path

import pytest

from ansible_collections.veldoris.mm_check.plugins.plugin_utils import host_report

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
MISMATCH = (FIXTURES / "mismatch.json").read_text()
PARTIAL = (FIXTURES / "partial-failure.json").read_text()
GONE = object()


def changed(text, *changes):
    """The report with each (path, value) set, GONE removing the member."""
    report = json.loads(text)
    for path, value in changes:
        target = report
        for step in path[:-1]:
            target = target[step]
        if value is GONE:
            del target[path[-1]]
        else:
            target[path[-1]] = copy.deepcopy(value)
    return report


# (case, report, None when accepted or a part of the refusal's words)
CASES = [
    ("a mismatch as mm-tool prints it", changed(MISMATCH), None),
    ("a partial tool failure", changed(PARTIAL), None),
    ("exit status 8.0 counts as 8", changed(MISMATCH, (("exit_status",), 8.0)), None),
    ("bit 32, an output not written", changed(MISMATCH, (("exit_status",), 40)), None),
    ("missing as a number", changed(MISMATCH, (("fields", 5, "missing"), 7)), "fields[5].missing is not a list"),
    ("an item of missing as a number", changed(MISMATCH, (("fields", 5, "missing"), ["a", 7])),
     "fields[5].missing is not a list"),
    ("fields as text", changed(MISMATCH, (("fields",), "abc")), "fields is not a list"),
    ("ten fields", changed(MISMATCH, (("fields",), json.loads(MISMATCH)["fields"] + [json.loads(MISMATCH)["fields"][0]])),
     "at most 9"),
    ("a field as text", changed(MISMATCH, (("fields", 0), "Dev_name")), "fields[0] is not an object"),
    ("a field of an unknown key", changed(MISMATCH, (("fields", 0, "key"), "Dev_colour")), "fields[0].key"),
    ("a field of an unknown status", changed(MISMATCH, (("fields", 0, "status"), "fine")), "fields[0].status"),
    ("a field without its system value", changed(MISMATCH, (("fields", 0, "system"), GONE)),
     "fields[0] lacks system"),
    ("a list field without missing", changed(MISMATCH, (("fields", 5, "missing"), GONE)), "fields[5] lacks missing"),
    ("a plain field naming missing items", changed(MISMATCH, (("fields", 0, "missing"), [])),
     "fields[0] is no list"),
    ("a field with a member of its own", changed(MISMATCH, (("fields", 0, "colour"), "red")), "unknown members"),
    ("error as text", changed(MISMATCH, (("error",), "boom")), "error is not an object"),
    ("error of an unknown code", changed(MISMATCH, (("error",), {"code": "boom", "message": "x"})), "error.code"),
    ("error without its message", changed(MISMATCH, (("error",), {"code": "usage"})), "error lacks message"),
    ("exit status as text", changed(MISMATCH, (("exit_status",), "8")), "exit_status is not an integer"),
    ("exit status true", changed(MISMATCH, (("exit_status",), True)), "exit_status is not an integer"),
    ("exit status past every bit", changed(MISMATCH, (("exit_status",), 64)), "exit_status is not an integer"),
    ("a negative exit status", changed(MISMATCH, (("exit_status",), -1)), "exit_status is not an integer"),
    ("exit status 8.5", changed(MISMATCH, (("exit_status",), 8.5)), "exit_status is not an integer"),
    ("no result", changed(MISMATCH, (("result",), GONE)), "lacks result"),
    ("a result of its own", changed(MISMATCH, (("result",), "accepted")), "result is not one of"),
    ("result as a list", changed(MISMATCH, (("result",), ["mismatch"])), "result is not one of"),
    ("messages as text", changed(MISMATCH, (("messages",), "boom")), "messages is not a list"),
    ("a message without severity", changed(MISMATCH, (("messages",), [{"string": "x"}])),
     "messages[0] lacks severity"),
    ("a message as a number", changed(MISMATCH, (("messages",), [{"severity": "error", "string": 7}])),
     "messages[0].string"),
    ("a time of another form", changed(MISMATCH, (("time",), "yesterday")), "time is not of the form"),
    ("another format", changed(MISMATCH, (("format_version",), 3)), "format_version is not 2"),
    ("format as text", changed(MISMATCH, (("format_version",), "2")), "format_version is not 2"),
    ("another tool", changed(MISMATCH, (("tool", "name"), "mm-tool2")), "tool.name"),
    ("a version of another form", changed(MISMATCH, (("tool", "version"), "1.1")), "tool.version"),
    ("argv as text", changed(MISMATCH, (("argv",), "mm-tool verify")), "argv is not a list"),
    ("no machine id", changed(MISMATCH, (("machine_id",), GONE)), "lacks machine_id"),
    ("port as a number", changed(MISMATCH, (("port",), 1)), "port is neither"),
    ("a member of its own", changed(MISMATCH, (("colour",), "red")), "unknown members: colour"),
    ("match as text", changed(MISMATCH, (("match",), "no")), "match is neither"),
    ("a completed check without match", changed(MISMATCH, (("match",), None)), "match is not true or false"),
    ("an unreadable check with a verdict", changed(PARTIAL, (("verdict_text",), "Совпадает")), "verdict"),
    ("the report of mm-tool read",
     changed(MISMATCH, (("command",), "read"), (("files",), []), (("fields",), GONE), (("match",), GONE),
             (("result",), GONE), (("verdict_text",), GONE)), "not a report of mm-tool verify"),
    ("a list, not an object", [json.loads(MISMATCH)], "the report is not an object"),
    ("a number, not an object", 7, "the report is not an object"),
]


@pytest.mark.parametrize("report, refusal", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_rule_refuses_what_breaks_it(report, refusal):
    if refusal is None:
        host_report.check(report)
    else:
        with pytest.raises(host_report.Malformed, match=refusal.replace("[", r"\[").replace("]", r"\]")):
            host_report.check(report)


def _schema():
    """mm-tool's report schema, when these tests run in the project's tree,
    with the exit status allowed every bit this code names: mm-tool gains
    bit 32 before its schema says so."""
    for folder in Path(__file__).resolve().parents:
        path = folder / "packaging/report.schema.json"
        if path.exists():
            schema = json.loads(path.read_text())
            schema["properties"]["exit_status"]["maximum"] = host_report.MAX_EXIT_STATUS
            return schema
    return None


@pytest.mark.parametrize("report, refusal", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_code_agrees_with_the_schema(report, refusal):
    jsonschema = pytest.importorskip("jsonschema")
    schema = _schema()
    if schema is None:
        pytest.skip("mm-tool's report schema is not beside this collection")
    by_schema = jsonschema.Draft202012Validator(schema).is_valid(report)
    try:
        host_report.check(report)
        by_code = True
    except host_report.Malformed as e:
        # A report the schema allows but that is not verify's is refused
        # for that alone.
        by_code = False
        if by_schema:
            assert "not a report of mm-tool verify" in str(e)
            return
    assert by_code == by_schema


# (case, text, a part of the refusal's words)
TEXTS = [
    ("nothing", "", "not one JSON object"),
    ("half a report", MISMATCH[:300], "not one JSON object"),
    ("two reports", MISMATCH + MISMATCH, "not one JSON object"),
    ("NaN for a number", MISMATCH.replace('"exit_status": 8', '"exit_status": NaN'), "not one JSON object"),
    ("nesting past any stack", "[" * 200000 + "]" * 200000, "not one JSON object"),
    ("a number of 5000 digits", MISMATCH.replace('"exit_status": 8', '"exit_status": ' + "9" * 5000),
     "not one JSON object"),
    ("two MiB of one string", MISMATCH.replace('"error": null', '"error": "' + "x" * (2 << 20) + '"'),
     "larger than 1024 KiB"),
    ("not text", None, "not text"),
]


@pytest.mark.parametrize("text, refusal", [c[1:] for c in TEXTS], ids=[c[0] for c in TEXTS])
def test_texts_that_are_no_report(text, refusal):
    with pytest.raises(host_report.Malformed, match=refusal):
        host_report.parse(text)


def test_a_report_parses_whole():
    report = host_report.parse(MISMATCH)
    assert report["result"] == "mismatch" and report["exit_status"] == 8
