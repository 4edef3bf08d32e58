"""Each optional argument of the wrappers that take several, given alone with a value
other than its default: the result echoes it or shows its effect, and nothing else in
the result moves. A wrapper that read one option into another would pass every test
that gives the two together or leaves them at a shared default."""

import numpy as np
import pytest

from conftest import bits, call, confirmatory_data

MOVES = object()  # the field (or every field under it) differs from the baseline's


def flatten(value, path=""):
    """Every leaf of a result as {dotted path: exact bits}, into nested records, lists
    and maps."""
    if hasattr(value, "__dataclass_fields__"):
        items = [(f, getattr(value, f)) for f in value.__dataclass_fields__]
    elif isinstance(value, dict):
        items = list(value.items())
    elif isinstance(value, list):
        items = list(enumerate(value))
    else:
        return {path: bits(value)}
    out = {path: type(value).__name__} if path else {}
    for key, item in items:
        out.update(flatten(item, f"{path}.{key}" if path else str(key)))
    return out


def under(path, key):
    return path == key or path.startswith(key + ".")


def one_at_a_time(fn, base, cases):
    """Calls fn on base, then once per (argument, value, expect) with that one argument
    added. expect maps a field (a dotted path into nested records) to the value the
    result must hold there, or to MOVES; every other field keeps the baseline's bits."""
    baseline = flatten(call(fn, **base)[0])
    for argument, value, expect in cases:
        result = flatten(call(fn, **{**base, argument: value})[0])
        for key, want in expect.items():
            got = {p: v for p, v in result.items() if under(p, key)}
            before = {p: v for p, v in baseline.items() if under(p, key)}
            assert got, (argument, key)
            if want is MOVES:
                assert got != before, (argument, key)
            else:
                assert got == flatten(want, key), (argument, key)
        def rest(fields):
            return {p: v for p, v in fields.items() if not any(under(p, k) for k in expect)}

        assert rest(result) == rest(baseline), (argument, [
            p for p in set(result) | set(baseline) if result.get(p) != baseline.get(p)])


def moves(*fields, **echoed):
    """Fields that must differ from the baseline, and fields that must echo a value."""
    return dict(dict.fromkeys(fields, MOVES), **echoed)


# Columns of uneven scale and offset, so that standardising or not shows.
X, Y, W = confirmatory_data(40, 6, seed=3, signal=0.6)
X_BLOCK = X[:, :4]
Y_BLOCK = np.column_stack([X[:, 4] + X[:, 0], X[:, 5] - X[:, 1], Y]) * [2.0, 0.5, 3.0] + 4.0
PLS1_MODEL = ["T", "P", "W", "Q", "coef", "beta", "intercept"]
PLS3_MODEL = ["U", "V", "singular_values", "x_scores", "y_scores"]
STABILITY = ["variance_ratio", "variance_ratio_per_axis", "variance_rot", "variance_rot_per_axis"]
UNROT = ["variance_unrot", "variance_unrot_per_axis"]
CI_BETA = ["ci.beta_ci_lower", "ci.beta_ci_upper", "ci.holdout_corr"]
CI_BETA_SPREAD = ["ci.beta_se", "ci.beta_sign_z", "ci.beta_sign_z_signed"]
CI_LEVERAGE = ["ci.leverage_ci_lower", "ci.leverage_ci_upper"]
MODEL3 = call("pls3_fit", X=X_BLOCK, Y=Y_BLOCK, k=2)[0]

# fn, the arguments every call gets, then (argument, value, expected fields) one at a time.
# Where the base gives an argument (a seed, so that runs compare), its row replaces it.
WRAPPERS = [
    ("pls1_fit", dict(X=X, y=Y), [
        ("k", 2, moves(*PLS1_MODEL, k_used=2)),
        ("pre_standardized", True, moves(*PLS1_MODEL, pre_standardized=True)),
        ("seed", 5, {}),  # a fixed k draws nothing
        ("weights", W, moves(*PLS1_MODEL, "weights", "n_eff")),
    ]),
    ("pls1_fit", dict(X=X, y=Y, k="optimal", k_max=3, seed=4), [
        ("k_max", 2, moves("selection_result.cv_scores", "selection_result.cv_scores_se")),
        ("find_k_args", {"selector": "r2_max"},
         moves("selection_result.cv_scores_se", **{"selection_result.selector": "r2_max"})),
        ("pre_standardized", True, moves(*PLS1_MODEL, pre_standardized=True)),
        ("seed", 9, moves("selection_result.cv_scores", "selection_result.cv_scores_se",
                          **{"selection_result.seed": 9})),
        ("weights", W, moves(*PLS1_MODEL, "weights", "n_eff", "selection_result.cv_scores",
                             "selection_result.cv_scores_se", "selection_result.n_eff")),
    ]),
    ("spls1_fit", dict(X=X, y=Y, k=2, keep=3), [
        ("pre_standardized", True, moves(*PLS1_MODEL, pre_standardized=True)),
        ("weights", W, moves(*PLS1_MODEL, "weights", "n_eff")),
    ]),
]
for fn, keep in (("pls1_find_k_optimal", {}), ("spls1_find_k_optimal", {"keep": 4})):
    WRAPPERS.append((fn, dict(X=X, y=Y, k_max=3, seed=4, **keep), [
        ("selector", "bic", moves("bic_scores", "cv_scores", "cv_scores_se", selector="bic")),
        ("diagnostic", "raw_perm", moves("pvalues", diagnostic="raw_perm")),
        ("args", {"n_folds": 4}, moves("cv_scores", "cv_scores_se")),
        ("pre_standardized", True, {}),  # every fold standardises its own rows
        ("seed", 9, moves("cv_scores", "cv_scores_se", seed=9)),
        ("verbose", True, {}),
        ("weights", W, moves("cv_scores", "cv_scores_se", "n_eff")),
    ]))
for fn, keep in (("pls1_find_k_sequence", {}), ("spls1_find_k_sequence", {"keep": 4})):
    WRAPPERS.append((fn, dict(X=X, y=Y, k_max=3, seed=4, **keep), [
        ("test_method", "raw_perm", moves("pvalues", test_method="raw_perm")),
        ("alpha", 0.2, {"alpha": 0.2}),
        ("args", {"n_perm": 49}, moves("pvalues")),
        ("pre_standardized", True, moves("pvalues", k_star=2)),
        ("seed", 9, moves("pvalues", seed=9)),
        ("verbose", True, {}),
        ("weights", W, moves("pvalues", "n_eff")),
    ]))
WRAPPERS += [
    ("spls1_find_keep_optimal", dict(X=X, y=Y, k=1, seed=4), [
        ("args", {"n_folds": 4}, moves("cv_scores", "cv_scores_se")),
        ("seed", 9, moves("cv_scores", "cv_scores_se", seed=9)),
        ("verbose", True, {}),
        ("weights", W, moves("cv_scores", "cv_scores_se", "n_eff")),
    ]),
    ("pls3_fit", dict(X=X_BLOCK, Y=Y_BLOCK), [
        ("k", 2, moves(*PLS3_MODEL, k_used=2)),
        ("pre_standardized_X", True, moves(*PLS3_MODEL, "X_mean", "X_scale",
                                           pre_standardized_X=True)),
        ("pre_standardized_Y", True, moves(*PLS3_MODEL, "Y_mean", "Y_scale",
                                           pre_standardized_Y=True)),
    ]),
    ("spls3_fit", dict(X=X_BLOCK, Y=Y_BLOCK, k=2, keep_X=2, keep_Y=2), [
        ("pre_standardized_X", True, moves(*PLS3_MODEL, "X_mean", "X_scale",
                                           pre_standardized_X=True)),
        ("pre_standardized_Y", True, moves(*PLS3_MODEL, "Y_mean", "Y_scale", "n_iter",
                                           pre_standardized_Y=True)),
        ("max_iter", 1, moves(*PLS3_MODEL, converged=[False, False], n_iter=[1, 1])),
        ("tol", 0.5, moves(*PLS3_MODEL, n_iter=[1, 1])),
    ]),
    ("pls3_transform", dict(model=MODEL3, X_new=X_BLOCK[:5], Y_new=Y_BLOCK[:5]), [
        ("X_new", X_BLOCK[5:10], moves("x_scores")),
        ("Y_new", Y_BLOCK[5:10], moves("y_scores")),
        ("which", "x_scores", {"y_scores": None}),
    ]),
    ("preprocess", dict(X=X), [
        ("Y", Y, moves("Y_std", "Y_mean", "Y_scale")),
        ("weights", W, moves("X_std", "X_mean", "X_scale", "weights_normalized", "n_eff")),
    ]),
    ("pls1_confirmatory_test", dict(X=X, y=Y, seed=4), [
        ("k", 2, moves("statistic", k=2)),
        ("test_method", "score", moves("pvalue", "statistic", "n_perm", "n_splits",
                                       test_method="score")),
        ("args", {"n_perm": 49, "n_splits": 3}, moves("pvalue", "statistic", n_perm=49,
                                                      n_splits=3)),
        ("ci", True, moves("ci")),
        ("pre_standardized", True, {}),  # every split standardises its own rows
        ("seed", 9, moves("statistic", seed=9)),
        ("verbose", True, {}),
        ("weights", W, moves("statistic", "n_eff")),
    ]),
    ("pls1_confirmatory_test", dict(X=X, y=Y, seed=4, test_method="score", ci=True), [
        ("n_boot", 200, moves(*CI_BETA, *CI_BETA_SPREAD, *CI_LEVERAGE, "ci.leverage_se", **{
            "ci.n_boot": 200, "ci.n_boot_finite": 200, "ci.n_boot_finite_holdout_corr": 200})),
        ("m_rate", 0.8, moves(*CI_BETA, *CI_BETA_SPREAD, **{"ci.m": 20, "ci.m_rate": 0.8})),
        ("level", 0.9, moves(*CI_BETA, *CI_LEVERAGE, **{"ci.level": 0.9})),
        ("max_failure_rate", 0.5, {}),  # no subsample fails here
        ("max_skip_rate", 0.5, {}),
        ("pre_standardized", True, moves("pvalue", "statistic", *CI_BETA, *CI_BETA_SPREAD,
                                         *CI_LEVERAGE, "ci.leverage_se")),
    ]),
    ("pls1_perm_null", dict(X=X, y=Y, k=2, seed=4), [
        ("n_perm", 150, moves("beta_perm_mean", "beta_perm_sd", "beta_perm_z", n_perm=150)),
        ("return_perm_matrix", True, moves("beta_perm_matrix")),
        ("pre_standardized", True, moves("beta_ref", "beta_perm_mean", "beta_perm_sd",
                                         "beta_perm_z")),
        ("seed", 9, moves("beta_perm_mean", "beta_perm_sd", "beta_perm_z", seed=9)),
        ("verbose", True, {}),
        ("weights", W, moves("beta_ref", "beta_perm_mean", "beta_perm_sd", "beta_perm_z",
                             "n_eff")),
    ]),
    ("pls3_confirmatory_test", dict(X=X_BLOCK, Y=Y_BLOCK, seed=4), [
        ("test_method", "split_nb", moves("stable_rank")),  # its gate fires: rerouted
        ("args", {"n_perm": 49, "n_splits": 3}, moves("pvalue", "statistic", n_perm=49,
                                                      n_splits=3)),
        # Carried, never read: every split standardises both blocks itself.
        ("pre_standardized_X", True, {}),
        ("pre_standardized_Y", True, {}),
        ("seed", 9, moves("statistic", seed=9)),
        ("verbose", True, {}),
    ]),
    ("rotate", dict(model_or_W=MODEL3.U), [
        ("L", np.eye(4)[:, :2], moves("W_rot", "spec.R", "spec.V_converged", "spec.sweeps",
                                      **{"spec.L_was_provided": True})),
        ("args", {"kaiser_normalize": False}, moves(
            "W_rot", "spec.R", "spec.V_converged", **{"spec.args.kaiser_normalize": False})),
    ]),
    ("pls1_rotation_stability", dict(X=X, y=Y, k=2, n_boot=100, seed=4), [
        ("rotation_args", {"kaiser_normalize": False}, moves(*STABILITY)),
        # A target also moves the unrotated arm: both are measured after one alignment.
        ("L", np.eye(6)[:, :2], moves(*STABILITY, *UNROT)),
        ("n_boot", 120, moves(*STABILITY, *UNROT, n_boot=120, n_boot_finite=120)),
        ("m_rate", 0.8, moves(*STABILITY, *UNROT, m=20, m_rate=0.8)),
        ("level", 0.9, moves("variance_ratio", "variance_ratio_per_axis", level=0.9)),
        ("pre_standardized", True, moves(*STABILITY, *UNROT)),
        ("seed", 9, moves(*STABILITY, *UNROT, seed=9)),
        ("verbose", True, {}),
        ("weights", W, moves(*STABILITY, *UNROT, "n_eff")),
        ("max_skip_rate", 0.5, {}),  # no replicate fails here
    ]),
]


@pytest.mark.parametrize("fn, base, cases", WRAPPERS,
                         ids=[f"{fn}-{'-'.join(base)}" for fn, base, _ in WRAPPERS])
def test_each_optional_argument_reaches_its_own_option(fn, base, cases):
    one_at_a_time(fn, base, cases)
