"""Memory: C-ordered X and X_new are read where they lie, and an allocation
that cannot be made is an internal error that says so."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import SANITIZED, call, raises_vexlor

# Runs one call on a C-ordered X of about 150 MB in a fresh process and prints
# how far the peak resident size grew during that call alone. A small fit and
# prediction first load every library and start the thread pool.
PEAK_SCRIPT = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import _vexlor

    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    def fields(type_name, f):
        return f

    name = sys.argv[1]
    rng = np.random.default_rng(5)
    X = np.empty((100_000, 192))
    rng.standard_normal(out=X)  # in place: no temporary copy raises the peak
    y = X[:, 0] - X[:, 1] + rng.standard_normal(X.shape[0])
    model = _vexlor.call("pls1_fit", {"X": X[:20_000], "y": y[:20_000], "k": 2}, fields)[0]
    _vexlor.call("pls1_predict", {"model": model, "X_new": X[:20_000]}, fields)
    start = peak()
    if name == "pls1_fit":
        _vexlor.call("pls1_fit", {"X": X, "y": y, "k": 2}, fields)
    else:
        _vexlor.call("pls1_predict", {"model": model, "X_new": X}, fields)
    print(json.dumps({"nbytes": X.nbytes, "growth": peak() - start}))
""")


# The sanitized build runs it too: its shadow memory and redzones add to what
# the call allocates, and the sum stays far below a copy of X.
@pytest.mark.parametrize("name", ["pls1_fit", "pls1_predict"])
def test_c_ordered_array_is_not_copied(name):
    run = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, name], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    measured = json.loads(run.stdout)
    # A copy would add the whole array; the fit's own vectors of n entries
    # come to a few percent of it.
    assert measured["growth"] < measured["nbytes"] / 4, measured


# An operator new that cannot throw ends the sanitized process instead.
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer ends the process on allocation failure")
def test_allocation_failure_is_internal_with_the_allocators_text(data):
    X, y, _ = data
    fit, _ = call("pls1_fit", X=X, y=y, k=2)
    model = vars(fit)
    no_columns = dict(model, beta=np.zeros(0), coef=np.zeros(0), W=np.zeros((0, 2)),
                      P=np.zeros((0, 2)))
    # Sizes of 2^62 bytes, beyond any address space whatever the overcommit
    # policy. A broadcast array holds one value seen through zero strides, so
    # the module copies it; rows without columns hold nothing, so the
    # prediction's 2^59 values are the first allocation of that size.
    huge = np.broadcast_to(1.5, (2**31, 2**28))
    cases = [
        ("pls1_fit", {"X": huge, "y": np.broadcast_to(1.0, (2**31,))}),  # the module's copy of X
        # The copy of a field that rotate reads (the module passes it through its strides).
        ("rotate", {"model_or_W": dict(model, T=np.broadcast_to(1.5, (2**58, 2)))}),
        ("pls1_predict", {"model": no_columns, "X_new": np.zeros((2**59, 0))}),  # the core's result
    ]
    for name, arguments in cases:
        raises_vexlor("internal", f"panic in {name}: std::bad_alloc", name, arguments)
