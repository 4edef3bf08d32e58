// The symmetric eigendecomposition behind the dual split evaluation.

#include <Eigen/Eigenvalues>
#include <cmath>
#include <string>

#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"

namespace vexlor::core {

std::optional<SymmetricEigen> symmetric_eigen(const MatView& s) {
  if (s.rows != s.cols)
    panic("symmetric_eigen: a " + std::to_string(s.rows) + " x " + std::to_string(s.cols) +
          " matrix is not square");
  const Mat a = as_col_major_map(s);
  // The solver is not asked to make sense of a non-finite matrix.
  if (!a.allFinite()) return std::nullopt;
  if (a.rows() == 0) return SymmetricEigen{Vec(0), Mat(0, 0)};
  Eigen::SelfAdjointEigenSolver<Mat> es(a, Eigen::ComputeEigenvectors);
  if (es.info() != Eigen::Success) return std::nullopt;
  return SymmetricEigen{es.eigenvalues(), es.eigenvectors()};
}

}  // namespace vexlor::core
