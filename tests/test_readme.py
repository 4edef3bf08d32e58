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


def saving_code():
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Saving a model\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)[0]


def test_saved_model_predicts_the_same_bits_in_a_new_process(tmp_path):
    # The README saves the model of k='optimal'; a new interpreter loads it, with nothing
    # of the first one's dataclasses, and predicts the rows the first one predicted.
    first = example_code() + saving_code() + (
        "np.save('rows.npy', X[:3])\nnp.save('yhat.npy', yhat)\n")
    run = subprocess.run([sys.executable, "-c", first], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    second = (
        "import pickle\nimport numpy as np\nimport _vexlor\n"
        "model = pickle.load(open('model.pkl', 'rb'))\n"
        "assert isinstance(model, dict) and isinstance(model['selection_result'], dict)\n"
        "got, _ = _vexlor.call('pls1_predict', {'model': model, 'X_new': np.load('rows.npy')},"
        " lambda t, f: f)\n"
        "assert got.tobytes() == np.load('yhat.npy').tobytes()\n")
    run = subprocess.run([sys.executable, "-c", second], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
