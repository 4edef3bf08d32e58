// The ConfirmatoryTestResult and ConfirmatoryCI records.

#include "vexlor/bind/confirmatory_records.hpp"

#include <string>
#include <utility>

#include "vexlor/bind/format.hpp"
#include "vexlor/bind/pls1_records.hpp"

namespace vexlor::bind {
namespace {

// An absent count becomes Null, and a present one saturates at 2^63 - 1, so 2^64 - 1 is reported
// as 2^63 - 1 rather than wrapping negative.
Value optional_count(const std::optional<std::uint64_t>& n) {
  return n ? saturating_int(*n) : Value::null();
}

// An absent number becomes Null, and a present one, NaN included, is stored as it is.
Value optional_number(const std::optional<double>& x) {
  return x ? Value::number(*x) : Value::null();
}

// Builds the typed ConfirmatoryCI record. The per-coefficient columns are moved into vector
// values, so the moved-from fields of ci must not be read afterwards. Counts saturate as in
// optional_count.
Value build_confirmatory_ci(core::SubsampleCiOutput&& ci) {
  Record r = Record::typed("ConfirmatoryCI");
  r.with("n_boot", saturating_int(ci.n_boot))
      .with("m", saturating_int(ci.m))
      .with("m_rate", Value::number(ci.m_rate))
      .with("level", Value::number(ci.level))
      .with("beta_sign_z", vector_value(std::move(ci.beta_sign_z)))
      .with("beta_sign_z_signed", vector_value(std::move(ci.beta_sign_z_signed)))
      .with("leverage_ci_lower", vector_value(std::move(ci.leverage_ci_lower)))
      .with("leverage_ci_upper", vector_value(std::move(ci.leverage_ci_upper)))
      .with("leverage_se", vector_value(std::move(ci.leverage_se)))
      .with("beta_ci_lower", vector_value(std::move(ci.beta_ci_lower)))
      .with("beta_ci_upper", vector_value(std::move(ci.beta_ci_upper)))
      .with("beta_se", vector_value(std::move(ci.beta_se)))
      .with("holdout_corr", build_ci_scalar(ci.holdout_corr))
      .with("n_boot_finite", saturating_int(ci.n_boot_finite))
      .with("n_boot_finite_holdout_corr", saturating_int(ci.n_boot_finite_holdout_corr));
  return Value(std::move(r));
}

}  // namespace

// The fields keep this order in the record. Counts go through saturating_int, but seed stays a
// UInt, so a seed above 2^63 - 1 comes back unchanged. ci is Null when the run produced none.
Record build_confirmatory_test_result(core::ConfirmatoryTestOutcome&& outcome) {
  Record r = Record::typed("ConfirmatoryTestResult");
  r.with("pvalue", Value::number(outcome.pvalue))
      .with("statistic", Value::number(outcome.statistic))
      .with("test_method", Value::str(std::move(outcome.test_method)))
      .with("k", saturating_int(outcome.k))
      .with("n_perm", optional_count(outcome.n_perm))
      .with("n_splits", optional_count(outcome.n_splits))
      .with("seed", Value::uinteger(outcome.seed))
      .with("n_eff", Value::number(outcome.n_eff))
      .with("rho_hat", optional_number(outcome.rho_hat))
      .with("stable_rank", optional_number(outcome.stable_rank))
      .with("ci", outcome.ci ? build_confirmatory_ci(std::move(*outcome.ci)) : Value::null());
  // The CI's fields were moved out above, and resetting leaves the outcome with no CI rather than
  // a hollow one.
  outcome.ci.reset();
  return r;
}

// Only a bounded p-value yields a warning: an untyped record with kind, the p-value itself and a
// message that quotes it through format_float. For example, 0.0123 prints as 0.0123 (four
// significant digits, trailing zeros dropped) and 1.5e-7 as 1.5e-07.
std::optional<Record> pvalue_bound_warning(const core::ConfirmatoryTestOutcome& outcome) {
  if (!outcome.pvalue_is_bound) return std::nullopt;
  std::string message = "the score p-value " + format_float(outcome.pvalue) +
                        " is an upper bound: the statistic's null distribution could not be "
                        "inverted to its error bound on this design (the inversion missed it, "
                        "or the statistic lies within rounding of its largest value), so the "
                        "bound stands in for the exact tail, which lies below it";
  Record warning;
  warning.with("kind", Value::str("pvalue_bound"))
      .with("pvalue", Value::number(outcome.pvalue))
      .with("message", Value::str(std::move(message)));
  return warning;
}

// Only a response flagged as constant yields a warning. Unlike the bound warning it carries no
// number, just kind and a fixed message.
std::optional<Record> constant_response_warning(const core::ConfirmatoryTestOutcome& outcome) {
  if (!outcome.response_constant) return std::nullopt;
  Record warning;
  warning.with("kind", Value::str("constant_response"))
      .with("message",
            Value::str("y is constant to rounding: its centred sum of squares is at most "
                       "(2n\u00b72\u207b\u2075\u00b2)\u00b2 times its raw one (a spread within "
                       "about 2n\u00b72\u207b\u2075\u00b2 of its magnitude), or its standard "
                       "deviation lies below the smallest normal number, so standardisation counts "
                       "it as constant; it carries no evidence, and the score test gives T = 0 and "
                       "p = 1"));
  return warning;
}

// method is always copied, while the counts are copied only for the alternative held, and every
// other field keeps its default-constructed value. For example, SplitNbArgs sets n_splits and
// force and leaves n_perm and n_folds as they were, and an alternative outside these four sets
// method alone.
core::TestMethodArgs core_test_method_args(const ConfirmatoryArgs& args) {
  core::TestMethodArgs out;
  out.method = args.method();
  if (const auto* a = args.get_if<RawPermArgs>()) {
    out.n_perm = a->n_perm;
    out.n_folds = a->n_folds;
  } else if (const auto* a = args.get_if<SplitNbArgs>()) {
    out.n_splits = a->n_splits;
    out.force = a->force;
  } else if (const auto* a = args.get_if<SplitExactArgs>()) {
    out.n_perm = a->n_perm;
    out.n_splits = a->n_splits;
  } else if (const auto* a = args.get_if<AutoArgs>()) {
    out.n_perm = a->n_perm;
    out.n_splits = a->n_splits;
  }
  return out;
}

}  // namespace vexlor::bind
