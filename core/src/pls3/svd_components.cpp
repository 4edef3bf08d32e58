// The SVD component step in its three forms (fit, holdout, split), its
// rounding floors, and the sign rule shared with the sparse fit.

#include <algorithm>
#include <cmath>
#include <string>

#include "pls3/floors.hpp"
#include "vexlor/core/pls3.hpp"

namespace vexlor::core {
namespace {

using detail::kPls3MinSingularValue;
constexpr double kEps = 0x1p-52;

constexpr const char* kSvdFailed = "SVD of X'Y failed to converge in pls3_fit";

// Steps shared by the forms: the decomposition, the leading values that clear
// both floors (in order, stopping at the first that fails; NaN fails), and
// their sign-fixed columns. floor() is called only when s[0] clears 1e-14.
template <class Floor>
Result<Pls3Components> leading_components(const MatView& m,
                                          std::uint64_t k,
                                          Par par,
                                          Floor&& floor) {
  auto svd = thin_svd(m, par);
  if (!svd) return fail(CoreError::Internal{kSvdFailed});
  const auto d = static_cast<std::uint64_t>(svd->s.size());
  std::uint64_t r = 0;
  if (d > 0 && svd->s[0] >= kPls3MinSingularValue) {
    const double f = floor();
    const std::uint64_t limit = std::min(k, d);
    while (r < limit) {
      const double s = svd->s[static_cast<Eigen::Index>(r)];
      if (!(s >= kPls3MinSingularValue && s >= f)) break;
      ++r;
    }
  }
  const auto ri = static_cast<Eigen::Index>(r);
  Pls3Components out{svd->u.leftCols(ri), svd->v.leftCols(ri), svd->s.head(ri)};
  pls3_flip_signs(out.u, out.v);
  return out;
}

}  // namespace

double pls3_floor(const Pls3FloorSpec& spec) {
  const auto size = static_cast<double>(std::max({spec.rows, spec.p, spec.q}));
  return ((size * kEps) * spec.x_norm) * stable_norm(spec.y_block);
}

double detail::pls3_fit_floor(const Pls3FitContext& ctx) {
  const Pls3Prepared& prep = ctx.prep;
  const double x_norm = prep.x_norm ? *prep.x_norm : stable_norm(prep.x_block(ctx.x));
  double floor = pls3_floor({ctx.x.rows, ctx.x.cols, ctx.y.cols, x_norm, prep.y_block(ctx.y)});
  // The implicit products carry the cancellation of the means: the floor is
  // widened by the worst mean/scale ratio.
  if (prep.implicit_x)
    floor = (std::max(floor, kPls3MinSingularValue) * 2.0) * (prep.mean_scale_ratio + 1.0);
  return floor;
}

Result<Pls3Components> pls3_svd_components(const MatView& m,
                                           std::uint64_t k,
                                           Par par,
                                           const Pls3FitContext& ctx) {
  return leading_components(m, k, par, [&] { return detail::pls3_fit_floor(ctx); });
}

Result<Pls3Components> pls3_svd_components_holdout(const MatView& m, const Pls3FloorSpec& floor) {
  return leading_components(m, 1, Par::Sequential, [&] { return pls3_floor(floor); });
}

Result<std::optional<Pls3Direction>> pls3_split_fit(const MatView& m, double floor) {
  auto comps = leading_components(m, 1, Par::Sequential, [floor] { return floor; });
  if (!comps) return fail(std::move(comps.error()));
  if (comps->s.size() == 0) return std::optional<Pls3Direction>();
  return std::optional<Pls3Direction>(Pls3Direction{comps->v.col(0), comps->s[0]});
}

void pls3_flip_signs(Mat& u, Mat& v) {
  if (u.cols() != v.cols())
    panic("pls3_flip_signs: u has " + std::to_string(u.cols()) + " columns, v has " +
          std::to_string(v.cols()));
  for (Eigen::Index j = 0; j < u.cols(); ++j) {
    Eigen::Index at = -1;
    double best = 0.0;
    // The first strictly larger magnitude wins; a NaN never compares larger.
    for (Eigen::Index i = 0; i < u.rows(); ++i) {
      const double a = std::abs(u(i, j));
      if (at < 0 ? !std::isnan(a) : a > best) {
        at = i;
        best = a;
      }
    }
    if (at >= 0 && u(at, j) < 0) {
      u.col(j) = -u.col(j);
      v.col(j) = -v.col(j);
    }
  }
}

}  // namespace vexlor::core
