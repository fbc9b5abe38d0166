# -*- coding: utf-8 -*-
"""A host's report as the controller takes it in: a table of reports that
keep or break the rules of mm-tool's report schema, each accepted or refused
with the rule it broke, and the code's verdict beside the schema's own where
the schema and a JSON Schema library are at hand. Reports of format 2 (mm-tool
before accepted changes) are taken without what format 3 added."""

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


# The same check as mm-tool before accepted changes printed it.
FORMAT_2 = changed(MISMATCH, (("format_version",), 2), (("since",), GONE), (("changed",), GONE),
                   (("acceptances",), GONE))
USED = {"field": "Disk (Serial Number)", "recorded": "tw0hn71h5508549a1220", "found": "ws10sm2a",
        "reason": "INC-1042 disk replaced", "by": "ivanov", "until": "2027-01-31", "state": "used"}
# The swapped disk's serial number accepted, its model number too.
ACCEPTED = changed(MISMATCH, (("result",), "accepted"), (("exit_status",), 64),
                   (("fields", 5, "status"), "accepted"), (("fields", 6, "status"), "accepted"),
                   (("acceptances",), [USED, dict(USED, field="Disk (Model Number)",
                                                  recorded="liteonitlct-512l9s-112.57mm512gb",
                                                  found="st2000nm000a-2j2100")]),
                   (("messages",), [{"severity": "information", "string": "the acceptance of ... is in force"}]))


def accepted_with(*changes):
    return changed(json.dumps(ACCEPTED), *changes)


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
    ("exit status past every bit", changed(MISMATCH, (("exit_status",), 128)), "exit_status is not an integer"),
    ("a negative exit status", changed(MISMATCH, (("exit_status",), -1)), "exit_status is not an integer"),
    ("exit status 8.5", changed(MISMATCH, (("exit_status",), 8.5)), "exit_status is not an integer"),
    ("no result", changed(MISMATCH, (("result",), GONE)), "lacks result"),
    ("a result of its own", changed(MISMATCH, (("result",), "fine")), "result is not one of"),
    ("result as a list", changed(MISMATCH, (("result",), ["mismatch"])), "result is not one of"),
    ("messages as text", changed(MISMATCH, (("messages",), "boom")), "messages is not a list"),
    ("a message without severity", changed(MISMATCH, (("messages",), [{"string": "x"}])),
     "messages[0] lacks severity"),
    ("a message as a number", changed(MISMATCH, (("messages",), [{"severity": "error", "string": 7}])),
     "messages[0].string"),
    ("a time of another form", changed(MISMATCH, (("time",), "yesterday")), "time is not of the form"),
    ("a time and a line feed", changed(MISMATCH, (("time",), "2025-03-01T08:00:00Z\n")), "time is not of the form"),
    ("another format", changed(MISMATCH, (("format_version",), 4)), "format_version is not one of 2, 3"),
    ("format 3.0 counts as 3", changed(MISMATCH, (("format_version",), 3.0)), None),
    ("format as text", changed(MISMATCH, (("format_version",), "3")), "format_version is not one of 2, 3"),
    ("no format", changed(MISMATCH, (("format_version",), GONE)), "format_version is not one of 2, 3"),
    # Format 2: taken as it was, without anything format 3 added.
    ("format 2, as mm-tool printed it before", FORMAT_2, None),
    ("format 2 with since", changed(json.dumps(FORMAT_2), (("since",), "2025-02-20T08:00:00Z")),
     "unknown members: since"),
    ("format 2 with acceptances", changed(json.dumps(FORMAT_2), (("acceptances",), [])), "unknown members: acceptances"),
    ("format 2 accepting", changed(json.dumps(FORMAT_2), (("result",), "accepted")), "result is not one of"),
    ("format 2 accepting a field", changed(json.dumps(FORMAT_2), (("fields", 5, "status"), "accepted")),
     "fields[5].status"),
    ("format 2 informing", changed(json.dumps(FORMAT_2), (("messages",), [{"severity": "information", "string": "x"}])),
     "messages[0].severity"),
    ("format 2 with bit 64", changed(json.dumps(FORMAT_2), (("exit_status",), 72)), "from 0 to 63"),
    # Format 3: since when, whether it changed, and what was accepted.
    ("format 3 without since", changed(MISMATCH, (("since",), GONE)), "lacks since"),
    ("format 3 without changed", changed(MISMATCH, (("changed",), GONE)), "lacks changed"),
    ("format 3 without acceptances", changed(MISMATCH, (("acceptances",), GONE)), "lacks acceptances"),
    ("no kept report: since and changed null", changed(MISMATCH, (("since",), None), (("changed",), None)), None),
    ("since of another form", changed(MISMATCH, (("since",), "last week")), "since is not of the form"),
    ("since as a number", changed(MISMATCH, (("since",), 1740816000)), "since is not of the form"),
    ("changed as text", changed(MISMATCH, (("changed",), "yes")), "changed is neither"),
    ("every difference accepted", ACCEPTED, None),
    ("accepted, and an output not written", accepted_with((("exit_status",), 96)), None),
    ("acceptances as an object", accepted_with((("acceptances",), USED)), "acceptances is not a list"),
    ("an acceptance as text", accepted_with((("acceptances",), ["INC-1042"])), "acceptances[0] is not an object"),
    ("an acceptance without its state", accepted_with((("acceptances", 0, "state"), GONE)),
     "acceptances[0] lacks state"),
    ("an acceptance of an unknown state", accepted_with((("acceptances", 1, "state"), "forever")),
     "acceptances[1].state"),
    ("an acceptance of an unknown field", accepted_with((("acceptances", 0, "field"), "Disk")),
     "acceptances[0].field"),
    ("an acceptance's reason as a number", accepted_with((("acceptances", 0, "reason"), 1042)),
     "acceptances[0].reason is not text"),
    ("an acceptance with a member of its own", accepted_with((("acceptances", 0, "ticket"), "1042")),
     "acceptances[0] has unknown members: ticket"),
    ("an end on no day", accepted_with((("acceptances", 0, "until"), "2027-02-30")), "acceptances[0].until"),
    ("an end of another form", accepted_with((("acceptances", 0, "until"), "31.01.2027")), "acceptances[0].until"),
    ("an end without dashes", accepted_with((("acceptances", 0, "until"), "20270131")), "acceptances[0].until"),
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
    """mm-tool's report schema, when these tests run in the project's tree.
    Its since and until have a format, which a validator need not assert;
    the code holds them to mm-tool's own forms, and so does the schema here."""
    for folder in Path(__file__).resolve().parents:
        path = folder / "packaging/report.schema.json"
        if path.exists():
            schema = json.loads(path.read_text())
            schema["properties"]["since"]["pattern"] = schema["properties"]["time"]["pattern"]
            schema["properties"]["acceptances"]["items"]["properties"]["until"]["pattern"] = \
                host_report.DATE.pattern
            return _ending_at_the_end(schema)
    return None


def _ending_at_the_end(schema):
    """The schema with each pattern's closing "$" as JSON Schema means it:
    Python's "$" also matches before a last line feed, ECMA 262's does not."""
    if isinstance(schema, dict):
        return {k: (v[:-1] + r"\Z" if k == "pattern" and v.endswith("$") else _ending_at_the_end(v))
                for k, v in schema.items()}
    if isinstance(schema, list):
        return [_ending_at_the_end(v) for v in schema]
    return schema


@pytest.mark.parametrize("report, refusal", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_code_agrees_with_the_schema(report, refusal):
    jsonschema = pytest.importorskip("jsonschema")
    schema = _schema()
    if schema is None:
        pytest.skip("mm-tool's report schema is not beside this collection")
    if isinstance(report, dict) and report.get("format_version") == 2:
        pytest.skip("the schema is format 3's; the table above holds format 2's rules")
    validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
    by_schema = validator.is_valid(report)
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


CLASSIFICATION = Path(__file__).resolve().parents[8] / "tests/fixtures/results/classification.txt"


def test_the_one_classification():
    table = dict(line.split() for line in CLASSIFICATION.read_text().splitlines() if line and line[0] != "#")
    assert {int(status): result for status, result in table.items()} == {
        status: host_report.classified(status) for status in range(host_report.MAX_EXIT_STATUS + 1)}
