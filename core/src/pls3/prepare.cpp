// Preparation of the two blocks: checks, standardisation (implicit or
// materialised for X), the parallel setting and the cross-product.

#include <algorithm>
#include <cmath>

#include "linalg/multiply.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/pls3.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Above this mean/scale ratio the implicit products lose too much to
// cancellation, and X is standardised into a copy instead.
constexpr double kImplicitRatioLimit = 1000.0;

constexpr const char* kWeightsRefused =
    "observation weights are not implemented for pls3_fit; pass weights=None. The weighted PLS3 "
    "path row-scales (X, Y) by \u221aw before forming X'Y and is not implemented yet across the "
    "PLS2/PLS3 family.";

Status find_non_finite_blocks(const MatView& x, const MatView& y) {
  if (auto st = find_non_finite(x); !st) return st;
  return find_non_finite(y);
}

Status check_k_and_n(std::uint64_t k, std::uint64_t n, std::uint64_t p, std::uint64_t q) {
  if (k == 0) return fail(CoreError::InvalidArgument{"k must be >= 1"});
  if (k > std::min(p, q)) return fail(CoreError::KExceedsMax{k, std::min(p, q)});
  if (n == 0) return fail(CoreError::InvalidArgument{"insufficient n: need n >= 1 (got n=0)"});
  return {};
}

double max_mean_scale_ratio(const Vec& mean, const Vec& scale) {
  double ratio = 0.0;
  for (Eigen::Index j = 0; j < mean.size(); ++j) {
    const double r = std::abs(mean[j]) / scale[j];
    if (!std::isnan(r) && r > ratio) ratio = r;
  }
  return ratio;
}

}  // namespace

Mat pls3_standardized_x_copy(const MatView& x) {
  return std::move(standardize_weighted(x, std::nullopt).xs);
}

namespace {

// X'Ys of the raw X made that of the standardised X: (X - 1 mean')' Ys / scale
// = (X'Ys - mean S') / scale, S the column sums of Ys, each taken in row order
// from -0.0; the order is deliberate.
Mat standardized_cross(const Pls3Prepared& prep, const MatView& ys, Mat m) {
  const std::size_t rows = std::min<std::size_t>({static_cast<std::size_t>(m.rows()),
                                                  static_cast<std::size_t>(prep.x_mean.size()),
                                                  static_cast<std::size_t>(prep.x_scale.size())});
  for (std::size_t c = 0; c < ys.cols; ++c) {
    double s = -0.0;
    for (std::size_t i = 0; i < ys.rows; ++i) s = s + ys(i, c);
    const auto cc = static_cast<Eigen::Index>(c);
    for (std::size_t j = 0; j < rows; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      m(jj, cc) = (m(jj, cc) - prep.x_mean[jj] * s) / prep.x_scale[jj];
    }
  }
  return m;
}

}  // namespace

Mat pls3_cross_product(const Pls3Prepared& prep, const MatView& x, const MatView& y) {
  // An implicit X's product is formed with its moments, in pls3_prepare.
  if (prep.implicit_x) panic("pls3_cross_product: X is implicit");
  // Every entry a running sum over the rows in order (linalg/multiply.hpp).
  return detail::multiply(transposed(prep.x_block(x)), prep.y_block(y), prep.parallel);
}

Mat pls3_materialize_x(Pls3Prepared& prep, const MatView& x, const MatView& y) {
  prep.x_std.reset();
  prep.x_std = pls3_standardized_x_copy(x);
  prep.implicit_x = false;
  return pls3_cross_product(prep, x, y);
}

Result<Pls3Prepared> pls3_prepare(const MatView& x,
                                  const MatView& y,
                                  std::uint64_t k,
                                  const std::optional<VecView>& weights,
                                  const Pls3Opts& opts) {
  const std::size_t n = x.rows, p = x.cols, q = y.cols;
  if (y.rows != n) return fail(CoreError::DimensionMismatch{n, p, y.rows});
  if (weights) return fail(CoreError::InvalidArgument{kWeightsRefused});
  // The finiteness scan is a full pass over X. With valid k and n it is put
  // off: a non-finite entry of X or Y makes the cross-product non-finite, and
  // the scan then runs before anything else is decided, so the errors and
  // their order are those of a scan made first.
  if (auto st = check_k_and_n(k, n, p, q); !st) {
    if (auto nf = find_non_finite_blocks(x, y); !nf) return fail(nf.error());
    return fail(st.error());
  }

  Pls3Prepared prep;
  prep.parallel = fit_par(n, p, q, opts.sequential);
  // Y first: X's moments and X'Ys are then formed in one pass over X.
  if (opts.pre_standardized_y) {
    prep.y_std = to_col_major(y);
    prep.y_mean = Vec::Zero(static_cast<Eigen::Index>(q));
    prep.y_scale = Vec::Ones(static_cast<Eigen::Index>(q));
  } else {
    StandardizedNoNorm ys = standardize_weighted(y, std::nullopt);
    prep.y_std = std::move(ys.xs);
    prep.y_mean = std::move(ys.mean);
    prep.y_scale = std::move(ys.scale);
  }
  const MatView ys = prep.y_block(y);
  if (opts.pre_standardized_x) {
    prep.x_std = to_col_major(x);
    prep.x_mean = Vec::Zero(static_cast<Eigen::Index>(p));
    prep.x_scale = Vec::Ones(static_cast<Eigen::Index>(p));
    prep.cross = pls3_cross_product(prep, x, y);
  } else {
    // The product of the raw X, a chunk of columns at a time while the
    // moments have it in cache: the running sums of pls3_cross_product.
    const detail::Packed yp = detail::pack_rows(ys);
    const MatView yr{yp.data.data(), n, q, static_cast<std::ptrdiff_t>(yp.ld), 1};
    Mat raw(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(q));
    ColumnMoments mom =
        column_moments_visit(x, prep.parallel, [&](std::size_t j0, const MatView& chunk) {
          raw.middleRows(static_cast<Eigen::Index>(j0), static_cast<Eigen::Index>(chunk.cols)) =
              detail::multiply(transposed(chunk), yr, Par::Sequential);
        });
    prep.x_mean = std::move(mom.mean);
    prep.x_scale = std::move(mom.scale);
    prep.x_norm = mom.xs_norm;
    prep.mean_scale_ratio = max_mean_scale_ratio(prep.x_mean, prep.x_scale);
    prep.implicit_x = prep.mean_scale_ratio <= kImplicitRatioLimit && n > k;
    if (prep.implicit_x) {
      prep.cross = standardized_cross(prep, ys, std::move(raw));
    } else {
      prep.cross = pls3_materialize_x(prep, x, y);
    }
  }

  if (!prep.cross.allFinite()) {
    if (auto nf = find_non_finite_blocks(x, y); !nf) return fail(nf.error());
    if (prep.implicit_x) prep.cross = pls3_materialize_x(prep, x, y);
    if (!prep.cross.allFinite()) {
      // Finite inputs whose products overflowed: the blocks in use are
      // checked, and a finite pair leaves the non-finite M to the caller.
      if (auto nf = find_non_finite_blocks(prep.x_block(x), prep.y_block(y)); !nf)
        return fail(nf.error());
    }
  }
  return prep;
}

}  // namespace vexlor::core
