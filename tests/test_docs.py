"""docs/functions.md: its examples run as written, and it documents every function,
argument and result field of the registry."""

import json
import pathlib
import re
import subprocess
import sys

import _vexlor

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "functions.md"


def guide_text():
    return GUIDE.read_text(encoding="utf-8")


def test_guide_examples_run_as_written(tmp_path):
    # The blocks form one session, in order, in a fresh interpreter and an empty folder.
    blocks = re.findall(r"^```python\n(.*?)^```$", guide_text(), re.S | re.M)
    run = subprocess.run([sys.executable, "-c", "\n".join(blocks)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    # A nested record (the selection of k='optimal') went back into pls1_predict.
    assert "FindKOptimalResult" in out
    assert "invalid_argument | invalid argument: n_boot must be ≥ 100, got 50" in out


def sections():
    """Heading line -> its text, for every ### section."""
    parts = re.split(r"^### ", guide_text(), flags=re.M)[1:]
    return {part.split("\n", 1)[0]: part for part in parts}


def test_guide_covers_every_function_argument_and_field():
    registry = json.loads(_vexlor.registry_json())
    by_heading = sections()
    for function in registry["functions"]:
        name = function["name"]
        owning = [text for heading, text in by_heading.items() if f"`{name}`" in heading]
        assert len(owning) == 1, f"{name}: {len(owning)} sections"
        for param in function["params"]:
            assert f"`{param['name']}`" in owning[0], f"{name}: argument {param['name']}"
    text = guide_text()
    for result_type in registry["result_types"]:
        assert f"`{result_type['name']}`" in text, result_type["name"]
        for field in result_type["fields"]:
            assert f"`{field['name']}`" in text, f"{result_type['name']}.{field['name']}"
