# -*- coding: utf-8 -*-
"""The host's half of the check: the acceptances file made to hold exactly
the inventory's acceptances, root's, readable by adm, written whole and only
when it would say something else, each acceptance keeping the time it was
first written; and the kept report given to mm-tool only where it may be
kept."""

import grp
import json
import os
import stat

import pytest

from ansible_collections.veldoris.mm_check.plugins.modules import verify

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the file is root's: these tests run as root")

NOW = "2026-12-15T21:00:00Z"
DISK = {"field": "Disk (Serial Number)", "recorded": "tw0hn71h5508549a1220", "found": "ws10sm2a",
        "reason": "INC-1042", "by": "ivanov", "until": "2027-01-31"}
MODEL = dict(DISK, field="Disk (Model Number)", recorded="liteonitlct-512l9s-112.57mm512gb",
             found="st2000nm000a-2j2100")
# As mm-tool accept wrote it a week before.
WRITTEN_BEFORE = {"format_version": 1, "accepted": [dict(DISK, accepted="2026-12-08T10:00:00Z")]}


def group():
    try:
        return grp.getgrnam("adm").gr_gid
    except KeyError:
        return 0


def lay(path, document, mode=0o640):
    path.parent.mkdir(exist_ok=True)
    path.write_text(document if isinstance(document, str) else json.dumps(document))
    os.chown(path, 0, group())
    os.chmod(path, mode)


# (case, the file before (None: none), its mode, the inventory's entries,
# written, the document after)
CASES = [
    ("no file yet", None, None, [DISK], True, {"format_version": 1, "accepted": [dict(DISK, accepted=NOW)]}),
    ("the same acceptance: left alone, its time kept", WRITTEN_BEFORE, 0o640, [DISK], False, WRITTEN_BEFORE),
    ("one more: the first keeps its time", WRITTEN_BEFORE, 0o640, [DISK, MODEL], True,
     {"format_version": 1, "accepted": [dict(DISK, accepted="2026-12-08T10:00:00Z"), dict(MODEL, accepted=NOW)]}),
    ("a later end is another acceptance", WRITTEN_BEFORE, 0o640, [dict(DISK, until="2027-02-28")], True,
     {"format_version": 1, "accepted": [dict(DISK, until="2027-02-28", accepted=NOW)]}),
    ("an empty list empties the file", WRITTEN_BEFORE, 0o640, [], True, {"format_version": 1, "accepted": []}),
    ("the same text, but others may read it", WRITTEN_BEFORE, 0o644, [DISK], True, WRITTEN_BEFORE),
    ("the same text, but the group may write it", WRITTEN_BEFORE, 0o660, [DISK], True, WRITTEN_BEFORE),
    ("no JSON", "{", 0o640, [DISK], True, {"format_version": 1, "accepted": [dict(DISK, accepted=NOW)]}),
    ("a time that is no text", {"format_version": 1, "accepted": [dict(DISK, accepted=7)]}, 0o640, [DISK], True,
     {"format_version": 1, "accepted": [dict(DISK, accepted=NOW)]}),
]


@pytest.mark.parametrize("before, mode, entries, written, after", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_file_holds_exactly_the_acceptances(before, mode, entries, written, after, tmp_path, monkeypatch):
    monkeypatch.setattr(verify, "_now", lambda: NOW)
    path = tmp_path / "mm-check/accepted.json"
    if before is not None:
        lay(path, before, mode)
    assert verify.write_acceptances(str(path), entries, check_mode=False) is written
    assert json.loads(path.read_text()) == after
    st = path.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, group(), 0o640)
    assert stat.S_IMODE(path.parent.stat().st_mode) & 0o022 == 0
    # Written whole: nothing else is left in the folder.
    assert [p.name for p in path.parent.iterdir()] == ["accepted.json"]


def test_check_mode_writes_nothing(tmp_path):
    path = tmp_path / "mm-check/accepted.json"
    lay(path, WRITTEN_BEFORE)
    text = path.read_text()
    assert verify.write_acceptances(str(path), [DISK, MODEL], check_mode=True) is True
    assert path.read_text() == text


def test_a_link_is_replaced_not_followed(tmp_path):
    target = tmp_path / "elsewhere.json"
    target.write_text("{}")
    path = tmp_path / "mm-check/accepted.json"
    path.parent.mkdir()
    path.symlink_to(target)
    assert verify.write_acceptances(str(path), [DISK], check_mode=False) is True
    assert not path.is_symlink() and target.read_text() == "{}"


# (case, the kept report's path under the folder, check mode, --save-report given)
KEPT = [
    ("the service's folder exists", "state/last-report.json", False, True),
    ("in check mode nothing is written", "state/last-report.json", True, False),
    ("no folder: the service never ran", "none/last-report.json", False, False),
    ("none asked for", "", False, False),
]


@pytest.mark.parametrize("name, check_mode, given", [c[1:] for c in KEPT], ids=[c[0] for c in KEPT])
def test_the_kept_report_only_where_it_may_be_kept(name, check_mode, given, tmp_path):
    (tmp_path / "state").mkdir()
    path = str(tmp_path / name) if name else ""
    assert verify.kept_report_args(path, check_mode) == (["--save-report", path] if given else [])


def test_a_preview_reads_the_acceptances_given():
    argv = ["/usr/sbin/mm-tool", "verify", "--json", "--accepted", "/etc/mm-check/accepted.json", "--port", "/dev/x"]
    assert verify.with_accepted(argv, "/tmp/preview/accepted.json") == [
        "/usr/sbin/mm-tool", "verify", "--json", "--accepted", "/tmp/preview/accepted.json", "--port", "/dev/x"]


def test_the_change_of_the_file_before_and_after(tmp_path, monkeypatch):
    monkeypatch.setattr(verify, "_now", lambda: NOW)
    path = tmp_path / "mm-check/accepted.json"
    assert verify.planned_acceptances(str(path), [DISK])[::2] == ("", True)
    lay(path, WRITTEN_BEFORE)
    before, after, changed = verify.planned_acceptances(str(path), [DISK, MODEL])
    assert changed and json.loads(before) == WRITTEN_BEFORE
    assert json.loads(after)["accepted"] == [dict(DISK, accepted="2026-12-08T10:00:00Z"), dict(MODEL, accepted=NOW)]
    assert verify.planned_acceptances(str(path), [DISK])[2] is False
