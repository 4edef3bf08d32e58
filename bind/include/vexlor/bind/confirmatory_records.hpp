#pragma once
// The ConfirmatoryTestResult record (with its ConfirmatoryCI), shared by the PLS1 and the
// two-block confirmatory tests, and the conversion of parsed test-method options into the
// core's.

#include <optional>

#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/value.hpp"
#include "vexlor/core/confirmatory.hpp"

namespace vexlor::bind {

// pvalue, statistic, test_method, k (Int, saturating), n_perm and n_splits (Int, saturating,
// or Null), seed (UInt), n_eff, rho_hat and stable_rank (Float or Null), ci (a
// ConfirmatoryCI record or Null); exactly those fields in that order. The outcome's vectors
// are taken over without a copy. Never fails.
Record build_confirmatory_test_result(core::ConfirmatoryTestOutcome&& outcome);

// The "pvalue_bound" warning (kind, pvalue, message) when the outcome's p-value is the
// score route's conservative bound rather than its exact tail, else none.
std::optional<Record> pvalue_bound_warning(const core::ConfirmatoryTestOutcome& outcome);

// The "constant_response" warning (kind, message) when the score route found y constant to
// rounding (T = 0, p = 1), else none.
std::optional<Record> constant_response_warning(const core::ConfirmatoryTestOutcome& outcome);

// The core's method record: the method code and the counts the method reads; the others
// keep their defaults.
core::TestMethodArgs core_test_method_args(const ConfirmatoryArgs& args);

}  // namespace vexlor::bind
