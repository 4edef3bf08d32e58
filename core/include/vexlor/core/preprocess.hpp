#pragma once
// The core of `preprocess`: checks X, Y and observation weights, normalises
// the weights to unit mean with their effective sample size, and standardises
// X and Y by the weighted rule. Runs on the calling thread.

#include <optional>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

struct NormalizedWeights {
  Vec weights;  // unit-mean, one per given weight
  double n_eff = 0.0;
};

struct PreprocessX {
  Mat xs;
  Vec mean;
  Vec scale;
};

struct PreprocessYVec {
  Vec ys;
  double mean = 0.0;
  double scale = 0.0;
};

struct PreprocessYMat {
  Mat ys;
  Vec mean;
  Vec scale;
};

template <class YPart>
struct PreprocessOutputOf {
  bool weights_given = false;
  double n_eff = 0.0;  // meaningful only when weights_given
  std::optional<PreprocessX> x;
  std::optional<YPart> y;
  std::optional<Vec> weights;  // present exactly when weights_given
};

using PreprocessOutput = PreprocessOutputOf<PreprocessYVec>;
using PreprocessOutputMatrixY = PreprocessOutputOf<PreprocessYMat>;

Result<PreprocessOutput> run_preprocess(const std::optional<MatView>& x,
                                        const std::optional<VecView>& y,
                                        const std::optional<VecView>& weights);

Result<PreprocessOutputMatrixY> run_preprocess_matrix_y(const std::optional<MatView>& x,
                                                        const std::optional<MatView>& y,
                                                        const std::optional<VecView>& weights);

// nullopt for no weights. Errors: non_finite_input / invalid_weights
// "negative" (first offending entry decides), invalid_weights "all_zero"
// (empty or zero sum).
Result<std::optional<NormalizedWeights>> normalize_weights_checked(
    const std::optional<VecView>& weights);

}  // namespace vexlor::core
