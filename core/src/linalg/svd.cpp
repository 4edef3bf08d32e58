// The thin SVD: a power-of-two scaled copy of the long side, Householder QR
// of it (in parts under the parallel setting), the library's SVD of the small
// square factor, and the factor's left vectors carried back through the
// Householder reflectors.

#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <vector>

#include "linalg/eigen_view.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/linalg.hpp"

namespace vexlor::core {
namespace {

using detail::part_begin;
using detail::run_parts;

// QR first when the long side is at least this many times the short one: the
// SVD then works on the short side's square factor only.
constexpr std::size_t kQrFirstRatio = 2;
// Parallel parts only when each part keeps at least 4 times the short side.
constexpr std::size_t kPartsRatio = 32;
constexpr std::size_t kParts = 8;

// 2^-e for the largest |a_ij| in [2^e, 2^(e+1)), or nullopt when an entry is
// not finite. The exponent is clamped so the factor and its inverse are
// normal doubles.
std::optional<double> power_of_two_scale(const MatView& a) {
  double m = 0.0;
  for (std::size_t j = 0; j < a.cols; ++j)
    for (std::size_t i = 0; i < a.rows; ++i) {
      const double x = std::fabs(a(i, j));
      if (!std::isfinite(x)) return std::nullopt;
      m = std::max(m, x);
    }
  if (m == 0.0) return 1.0;
  return std::ldexp(1.0, std::clamp(-std::ilogb(m), -1022, 1022));
}

// SVD of the tall T (rows >= cols) given as a map-like expression source.
template <class Tall>
std::optional<ThinSvd> tall_svd(const Tall& t, double factor, Par par) {
  const auto m = static_cast<std::size_t>(t.rows()), n = static_cast<std::size_t>(t.cols());
  const auto ni = static_cast<Eigen::Index>(n);
  ThinSvd out;
  if (m < kQrFirstRatio * n) {
    Eigen::BDCSVD<Mat> svd(Mat(t * factor), Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    out.u = svd.matrixU();
    out.s = svd.singularValues() / factor;
    out.v = svd.matrixV();
    return out;
  }

  const std::size_t parts = is_parallel(par) && m >= kPartsRatio * n ? kParts : 1;
  std::vector<Eigen::HouseholderQR<Mat>> qr(parts);
  run_parts(parts, [&](std::size_t a) {
    const std::size_t r0 = part_begin(a, m, parts), r1 = part_begin(a + 1, m, parts);
    qr[a].compute(t.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(r1 - r0)) *
                  factor);
  });
  // R of the whole: the one part's R, or the R of the parts' stacked Rs.
  Eigen::HouseholderQR<Mat> top;
  Mat r;
  if (parts == 1) {
    r = qr[0].matrixQR().topRows(ni).triangularView<Eigen::Upper>();
  } else {
    Mat stacked = Mat::Zero(static_cast<Eigen::Index>(parts * n), ni);
    for (std::size_t a = 0; a < parts; ++a)
      stacked.middleRows(static_cast<Eigen::Index>(a * n), ni) =
          qr[a].matrixQR().topRows(ni).triangularView<Eigen::Upper>();
    top.compute(stacked);
    r = top.matrixQR().topRows(ni).triangularView<Eigen::Upper>();
  }
  Eigen::BDCSVD<Mat> svd(r, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;

  // Left vectors of each part's rows: Q_part [W_part; 0], with W the factor's
  // left vectors carried through the stacked QR when there are parts.
  Mat w;
  if (parts == 1) {
    w = svd.matrixU();
  } else {
    w = Mat::Zero(static_cast<Eigen::Index>(parts * n), ni);
    w.topRows(ni) = svd.matrixU();
    w.applyOnTheLeft(top.householderQ());
  }
  out.u.resize(static_cast<Eigen::Index>(m), ni);
  run_parts(parts, [&](std::size_t a) {
    const std::size_t r0 = part_begin(a, m, parts), r1 = part_begin(a + 1, m, parts);
    Mat ua = Mat::Zero(static_cast<Eigen::Index>(r1 - r0), ni);
    ua.topRows(ni) = w.middleRows(static_cast<Eigen::Index>(a * n), ni);
    ua.applyOnTheLeft(qr[a].householderQ());
    out.u.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(r1 - r0)) = ua;
  });
  out.s = svd.singularValues() / factor;
  out.v = svd.matrixV();
  return out;
}

}  // namespace

std::optional<ThinSvd> thin_svd(const MatView& a, Par par) {
  const auto rows = static_cast<Eigen::Index>(a.rows), cols = static_cast<Eigen::Index>(a.cols);
  if (rows == 0 || cols == 0) {
    const Eigen::Index d = std::min(rows, cols);
    return ThinSvd{Mat(rows, d), Vec(d), Mat(cols, d)};
  }
  const auto factor = power_of_two_scale(a);
  if (!factor) return std::nullopt;
  if (a.rows >= a.cols)
    return detail::with_map(a, [&](const auto& t) { return tall_svd(t, *factor, par); });
  // A wide A is the transpose of a tall one: U and V trade places.
  auto t =
      detail::with_map(a, [&](const auto& t) { return tall_svd(t.transpose(), *factor, par); });
  if (t) std::swap(t->u, t->v);
  return t;
}

std::uint64_t thin_svd_scratch_bytes(std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t m = std::max(rows, cols), n = std::min(rows, cols);
  const std::uint64_t n1 = sat_add(n, 1);
  // The scaled long side with its reflectors, the parts' stacked factors, the
  // square SVD's work arrays and vectors, and one part's carried vectors.
  std::uint64_t doubles = sat_mul(2, sat_mul(m, n));
  doubles = sat_add(doubles, sat_mul(2 * kParts, sat_mul(n, n)));
  doubles = sat_add(doubles, sat_mul(12, sat_mul(n1, n1)));
  doubles = sat_add(doubles, sat_mul(4, m));
  return sat_mul(8, doubles);
}

}  // namespace vexlor::core
