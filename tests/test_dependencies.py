"""The package's version ranges admit only what the tests run on: each dependency (and each extra's) admits the
same releases as its pin in constraints.txt, so a pin moved without its range (or the other way round) fails."""

import re
import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.version import Version

ROOT = Path(__file__).resolve().parents[1]


def constraints():
    pins = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            pin = Requirement(line)
            pins[pin.name.lower().replace("_", "-")] = pin.specifier
    return pins


def project_requirements():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    listed = list(project["dependencies"])
    for extra in project.get("optional-dependencies", {}).values():
        listed += extra
    return [Requirement(text) for text in listed]


def probes(pin: SpecifierSet):
    """Releases on both sides of every bound the pin names: its own series, the one before and the one after."""
    found = set()
    for spec in pin:
        parts = [int(p) for p in re.findall(r"\d+", spec.version)]
        for at in range(len(parts)):
            for step in (-1, 0, 1):
                bumped = parts[:at] + [max(parts[at] + step, 0)]
                for tail in ([0], [99], []):
                    found.add(Version(".".join(map(str, bumped + tail))))
    return sorted(found)


@pytest.mark.parametrize("requirement", project_requirements(), ids=str)
def test_each_range_admits_what_its_pin_admits(requirement):
    pins = constraints()
    name = requirement.name.lower().replace("_", "-")
    assert name in pins, f"{requirement.name} has no pin in constraints.txt, so no tested version"
    pin = pins[name]
    differ = [str(v) for v in probes(pin) if requirement.specifier.contains(v) != pin.contains(v)]
    assert differ == [], f"{requirement} and the pin {pin} disagree on {differ}"


def test_kfp_is_an_extra_that_the_developers_install():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert not any(Requirement(text).name == "kfp" for text in project["dependencies"])
    assert [Requirement(text).name for text in project["optional-dependencies"]["kfp"]] == ["kfp"]
    assert "kfp" in (ROOT / "requirements-dev.txt").read_text().split()
