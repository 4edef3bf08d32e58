/*
 * Checks the core's error type: each of its 17 kinds maps to a fixed code string by its position
 * in the variant, and each kind renders a message from its own fields. core_error_code(i) and
 * CoreError::index() both follow the variant order, so the array below must list codes in that
 * same order. Float fields are printed by fixed templates, including NaN and whole-number values,
 * and the long-template test pins those spellings down. panic() throws a Panic whose what() is the
 * given text.
 */
#include "vexlor/core/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vexlor::core {
namespace {

TEST(CoreError, CodesFollowTheVariantOrder) {
  const char* codes[] = {"dimension_mismatch",
                         "k_exceeds_max",
                         "non_finite_input",
                         "convergence_failure",
                         "invalid_argument",
                         "internal",
                         "rotation_method_not_implemented",
                         "invalid_args",
                         "invalid_input",
                         "shape_mismatch",
                         "already_rotated",
                         "invalid_weights",
                         "resampling_degenerate",
                         "resample_failure_rate_exceeded",
                         "perm_null_degenerate",
                         "optimal_no_component",
                         "sequence_no_rejection"};
  // The count is pinned first so the loop below cannot read past the 17 entries of codes.
  ASSERT_EQ(kCoreErrorKinds, 17u);
  for (std::size_t i = 0; i < kCoreErrorKinds; ++i) EXPECT_EQ(core_error_code(i), codes[i]);
  EXPECT_EQ(CoreError(CoreError::AlreadyRotated{}).code(), "already_rotated");
  // SequenceNoRejection is the last kind, so its index is 16, one below the count.
  EXPECT_EQ(CoreError(CoreError::SequenceNoRejection{0.1}).index(), 16u);
  // An index equal to the count is out of range and panics rather than returning a code.
  EXPECT_THROW(core_error_code(17), Panic);
}

TEST(CoreError, Messages) {
  // Each case pairs a constructed error with its full rendered message.
  const struct {
    CoreError e;
    std::string want;
  } cases[] = {
      {CoreError::DimensionMismatch{3, 2, 4},
       "dimension mismatch: X has shape (3, 2), y has length 4"},
      {CoreError::KExceedsMax{7, 5}, "k=7 exceeds maximum 5"},
      {CoreError::NonFiniteInput{}, "non-finite values in input"},
      {CoreError::ConvergenceFailure{500, 1e-10},
       "NIPALS did not converge after 500 iterations (tol=0.0000000001)"},
      {CoreError::InvalidArgument{"k must be >= 1"}, "invalid argument: k must be >= 1"},
      {CoreError::Internal{"boom"}, "internal error: boom"},
      {CoreError::RotationMethodNotImplemented{"promax"},
       "rotation method 'promax' is not implemented in this version"},
      {CoreError::InvalidArgs{"varimax", "bad {}"}, "invalid args for method 'varimax': bad {}"},
      {CoreError::InvalidInput{"x"}, "invalid input: x"},
      {CoreError::ShapeMismatch{"y"}, "shape mismatch: y"},
      {CoreError::AlreadyRotated{},
       "model already has a rotation_spec; re-rotation is not supported"},
      {CoreError::InvalidWeights{"all_zero"}, "invalid weights: all_zero"},
      {CoreError::ResampleFailureRateExceeded{0.15, 3, 20, 0.35, 7, 0.2},
       "resample failure rate exceeded: observed_holdout_corr=0.150 (= 3/20), "
       "observed_worker=0.350 (= 7/20), max_failure_rate=0.200"},
      {CoreError::SequenceNoRejection{0.05},
       "no component to fit: pls1_find_k_sequence rejected no component at alpha 0.05 (all "
       "p-values >= alpha). Call pls1_find_k_sequence directly and pass an explicit integer k "
       "to fit anyway."},
  };
  // The code is streamed on failure to name the failing kind. Floats keep fixed spellings: the
  // tolerance 1e-10 prints as 0.0000000001, rates print with three decimals (0.15 as 0.150), and
  // alpha 0.05 prints as 0.05. The '{}' inside the InvalidArgs text comes through unchanged.
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.want) << c.e.code();
}

TEST(CoreError, LongTemplatesAndFloatPlaceholders) {
  const std::string deg =
      CoreError(CoreError::ResamplingDegenerate{12, 40, 0.3, 0.25}).message();
  // rfind(text, 0) returns 0 only when the message starts with text, so only the opening of this
  // long template is fixed here.
  EXPECT_EQ(deg.rfind("Resampling degenerate: 12/40 draws (skip_rate=0.300) failed "
                      "per-subsample validation, exceeding `max_skip_rate` (threshold=0.250). "
                      "The resampling loop cannot produce an unbiased CI under these conditions "
                      "\u2014 surviving",
                      0),
            0u);
  // The closing advice may appear anywhere after the prefix.
  EXPECT_NE(deg.find("or raise `max_skip_rate` to accept the truncation knowingly."),
            std::string::npos);
  EXPECT_EQ(CoreError(CoreError::PermNullDegenerate{3, 10}).message().rfind(
                "permutation null degenerate: 3/10 null fits failed (NaN). The p-value", 0),
            0u);
  EXPECT_EQ(CoreError(CoreError::OptimalNoComponent{}).message().rfind(
                "no component to fit: pls1_find_k_optimal returned k_star = 0 because", 0),
            0u);
  // An alpha of 1.0 prints as '1', not '1.0' or '1.000'.
  EXPECT_NE(CoreError(CoreError::SequenceNoRejection{1.0}).message().find("at alpha 1 ("),
            std::string::npos);
  // NaN rates print as 'NaN' in every float placeholder, and zero counts still render as given.
  const std::string nan_msg =
      CoreError(CoreError::ResamplingDegenerate{0, 0, std::nan(""), std::nan("")}).message();
  EXPECT_NE(nan_msg.find("(skip_rate=NaN)"), std::string::npos);
  EXPECT_NE(nan_msg.find("(threshold=NaN)"), std::string::npos);
  EXPECT_NE(CoreError(CoreError::SequenceNoRejection{std::nan("")}).message().find("alpha NaN "),
            std::string::npos);
}

TEST(Panic, IsThrownWithItsMessage) {
  try {
    panic("broken invariant");
    // Reached only if panic returns instead of throwing.
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "broken invariant");
  }
}

}  // namespace
}  // namespace vexlor::core
