import tempfile

import pytest
from _export_helpers import PIPELINE, export_traces


@pytest.fixture
def pipeline():
    return [dict(component, parents=list(component["parents"])) for component in PIPELINE]


@pytest.fixture
def own_tempdir(tmp_path, monkeypatch):
    """The interpreter's temporary folder, for this test alone (an empty folder)."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def interpreter_state():
    """What an export could leave behind, as it was before the test."""
    return export_traces()
