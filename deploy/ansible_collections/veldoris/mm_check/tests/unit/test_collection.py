# -*- coding: utf-8 -*-
"""The collection's facts that live in more than one file agree with their
one source: each default is defaults/main.yml's, as the role's
argument_specs, the verify action and the verify module's documentation
state it; every version_added is a version of the collection; the change
log is antsibull-changelog's, in fragments."""

import re
from pathlib import Path

import pytest
import yaml

from ansible_collections.veldoris.mm_check.plugins.action import verify as verify_action
from ansible_collections.veldoris.mm_check.plugins.modules import fleet_report as fleet_report_doc
from ansible_collections.veldoris.mm_check.plugins.modules import verify as verify_module

COLLECTION = Path(__file__).resolve().parents[2]
ROLE = COLLECTION / "roles/mm_check"
DEFAULTS = yaml.safe_load((ROLE / "defaults/main.yml").read_text())
ROLE_OPTIONS = yaml.safe_load((ROLE / "meta/argument_specs.yml").read_text())["argument_specs"]["verify"]["options"]
MODULE_DOC = yaml.safe_load(verify_module.DOCUMENTATION)
VERSION = yaml.safe_load((COLLECTION / "galaxy.yml").read_text())["version"]
# The verify task's arguments and the role variable each is given.
TASK = next(t for t in yaml.safe_load((ROLE / "tasks/main.yml").read_text()) if "block" in t)["block"][0]
VARIABLE_OF = {name: re.search(r"\{\{\s*(\w+)", value).group(1)
               for name, value in TASK["veldoris.mm_check.verify"].items()}
# The one variable the role derives before it reaches the task.
VARIABLE_OF = {name: "mm_check_fail_on" if v == "mm_check_fail_results" else v for name, v in VARIABLE_OF.items()}


def test_the_argument_specification_states_the_defaults():
    assert {name: o["default"] for name, o in ROLE_OPTIONS.items() if "default" in o} == DEFAULTS


@pytest.mark.parametrize("argument", sorted(VARIABLE_OF))
def test_the_action_and_its_documentation_default_as_the_role(argument):
    variable = VARIABLE_OF[argument]
    action_default = verify_action.ARGUMENTS[argument].get("default")
    documented = MODULE_DOC["options"][argument].get("default")
    assert action_default == documented == DEFAULTS.get(variable), (argument, variable)


def _versions(doc):
    yield doc.get("version_added")
    for option in doc.get("options", {}).values():
        yield from _versions(option)
        for sub in option.get("suboptions", {}).values():
            yield from _versions(sub)


@pytest.mark.parametrize("module", [verify_module, fleet_report_doc], ids=["verify", "fleet_report"])
def test_versions_added_are_the_collections(module):
    released = yaml.safe_load((COLLECTION / "changelogs/changelog.yaml").read_text())["releases"] or {}
    versions = {v for v in _versions(yaml.safe_load(module.DOCUMENTATION)) if v is not None}
    assert versions and versions <= set(released) | {VERSION}


def test_changes_are_fragments_of_antsibull_changelog():
    config = yaml.safe_load((COLLECTION / "changelogs/config.yaml").read_text())
    sections = {name for name, _ in config["sections"]} | {config["trivial_section_name"]}
    fragments = sorted((COLLECTION / "changelogs" / config["notesdir"]).glob("*.yml"))
    assert fragments
    for path in fragments:
        fragment = yaml.safe_load(path.read_text())
        summary = fragment.pop(config["prelude_section_name"], "")
        assert isinstance(summary, str) and set(fragment) <= sections, path.name
        assert all(isinstance(items, list) and items and all(isinstance(i, str) for i in items)
                   for items in fragment.values()), path.name
    assert not (COLLECTION / "CHANGELOG.md").exists()


# What validate-modules checks, for the parts of it that run offline (its
# own needs a virtual environment fetched from the network).
@pytest.mark.parametrize("arguments, module", [(verify_action.ARGUMENTS, verify_module),
                                               (None, fleet_report_doc)], ids=["verify", "fleet_report"])
def test_the_documentation_states_each_argument_as_the_code_takes_it(arguments, module):
    from ansible_collections.veldoris.mm_check.plugins.action import fleet_report
    arguments = arguments or fleet_report.ARGUMENTS
    options = yaml.safe_load(module.DOCUMENTATION)["options"]
    assert set(options) == set(arguments)
    for name, option in arguments.items():
        documented = options[name]
        assert documented["type"] == option["type"], name
        assert documented.get("required", False) == option.get("required", False), name
        assert documented.get("elements") == option.get("elements"), name
        assert documented.get("choices") == option.get("choices"), name
        for sub, sub_option in option.get("options", {}).items():
            assert documented["suboptions"][sub].get("choices") == sub_option.get("choices"), (name, sub)
    assert all(yaml.safe_load(getattr(module, part)) for part in ("EXAMPLES", "RETURN"))
