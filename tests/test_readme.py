"""The README's Python example runs as written."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def example_code():
    """The one Python block of the section "Using it from Python"."""
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Using it from Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)
    assert len(blocks) == 1, f"{len(blocks)} Python blocks in the section"
    return blocks[0]


def test_readme_example_runs_as_written(tmp_path):
    # In a fresh interpreter and an empty folder, as a reader would paste it.
    run = subprocess.run([sys.executable, "-c", example_code()], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("PLS1Result k_used: 2 beta: ")
    # The model of k='optimal', nested selection record and all, went back into pls1_predict.
    assert any(line.startswith("FindKOptimalResult k_star: 2 predictions: [") for line in lines)
    assert "invalid_weights | invalid weights: all_zero | all_zero" in lines
    assert "pls1_predict ['model', 'X_new']" in lines
