// Scores of new rows under a two-block model, on the calling thread.

#include <algorithm>
#include <vector>

#include "linalg/eigen_view.hpp"
#include "linalg/multiply.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/pls3.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// One side of the model: its saliences and moments, and the words of its
// messages.
struct Side {
  const char* block;      // "X_new", as the caller passes it
  const char* saliences;  // "u_saliences"
  const char* moments;    // "x_mean/x_scale"
  const Mat& weights;
  const Vec& mean;
  const Vec& scale;
};

// About this many bytes of standardised values are formed at a time, so that
// the product reads them while they are still in cache.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// standardize_with(X, mean, scale) W, formed a block of rows at a time: each
// entry of the product the running sum over the columns in order
// (linalg/multiply.hpp), the standardised entries those of standardize_with.
Mat standardized_product(const MatView& x, const Vec& mean, const Vec& scale, const Mat& w) {
  const std::size_t n = x.rows, p = x.cols;
  Mat out(static_cast<Eigen::Index>(n), w.cols());
  const std::size_t rows =
      std::max<std::size_t>(32, kBlockBytes / (8 * std::max<std::size_t>(p, 1)));
  std::vector<double> block;
  std::vector<const double*> seg;
  for (std::size_t r0 = 0; r0 < n; r0 += rows) {
    const std::size_t h = std::min(rows, n - r0);
    const MatView part{x.data + static_cast<std::ptrdiff_t>(r0) * x.row_stride,
                       h,
                       p,
                       x.row_stride,
                       x.col_stride};
    Mat t;
    if (x.is_row_major()) {
      // Read along the rows and kept along the rows.
      block.resize(h * p);
      seg.resize(h);
      for (std::size_t i = 0; i < h; ++i) seg[i] = detail::elem_ptr(part, i, 0);
      simd::kernels().standardize_into_rows(seg.data(), h, p, mean.data(), scale.data(), nullptr,
                                            block.data(), p);
      t = detail::multiply(MatView::row_major(block.data(), h, p), MatView::of(w), Par::Sequential);
    } else {
      const Mat xs = standardize_with(part, VecView::of(mean), VecView::of(scale));
      t = detail::multiply(MatView::of(xs), MatView::of(w), Par::Sequential);
    }
    out.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(h)) = t;
  }
  return out;
}

CoreError shape_error(std::string message) { return CoreError::ShapeMismatch{std::move(message)}; }

Result<Mat> side_scores(const Side& side,
                        const std::optional<MatView>& block,
                        std::string_view which,
                        std::uint64_t k_used) {
  if (!block)
    return fail(CoreError::InvalidArgument{
        fill_template("which='{}' requires {}, which was not supplied", {which, side.block})});
  const auto p = static_cast<std::uint64_t>(side.weights.rows());
  const auto k = static_cast<std::uint64_t>(side.weights.cols());
  if (block->cols != p)
    return fail(
        shape_error(fill_template("{} has {} columns, model was fit on {}",
                                  {side.block, format_count(block->cols), format_count(p)})));
  if (k != k_used)
    return fail(
        shape_error(fill_template("model {} has {} columns, k_used is {}",
                                  {side.saliences, format_count(k), format_count(k_used)})));
  const auto mean_len = static_cast<std::uint64_t>(side.mean.size());
  const auto scale_len = static_cast<std::uint64_t>(side.scale.size());
  if (mean_len != p || scale_len != p)
    return fail(shape_error(fill_template(
        "model {} have lengths {}/{}, expected {}",
        {side.moments, format_count(mean_len), format_count(scale_len), format_count(p)})));
  if (auto st = find_non_finite(*block); !st) return fail(st.error());
  Mat scores = standardized_product(*block, side.mean, side.scale, side.weights);
  // Finite data and a finite model give finite scores unless a scale is 0 (a
  // hand-edited record): its standardised block is not finite, refused as such.
  if (auto st = find_non_finite(MatView::of(scores)); !st) return fail(st.error());
  return scores;
}

}  // namespace

Result<Pls3Scores> pls3_transform_model(const Pls3Model& model,
                                        const std::optional<MatView>& x_new,
                                        const std::optional<MatView>& y_new,
                                        Pls3Which which) {
  const std::string_view which_name = which == Pls3Which::XScores   ? "x_scores"
                                      : which == Pls3Which::YScores ? "y_scores"
                                                                    : "both";
  Pls3Scores out;
  if (which != Pls3Which::YScores) {
    auto t = side_scores(
        {"X_new", "u_saliences", "x_mean/x_scale", model.u_saliences, model.x_mean, model.x_scale},
        x_new,
        which_name,
        model.k_used);
    if (!t) return fail(std::move(t.error()));
    out.x_scores = std::move(*t);
  }
  if (which != Pls3Which::XScores) {
    auto t = side_scores(
        {"Y_new", "v_saliences", "y_mean/y_scale", model.v_saliences, model.y_mean, model.y_scale},
        y_new,
        which_name,
        model.k_used);
    if (!t) return fail(std::move(t.error()));
    out.y_scores = std::move(*t);
  }
  return out;
}

}  // namespace vexlor::core
