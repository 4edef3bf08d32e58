// Scores of new rows under a two-block model, on the calling thread.

#include "vexlor/core/pls3.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// One side of the model: its saliences and moments, and the words of its
// messages.
struct Side {
  const char* block;      // "x_new"
  const char* saliences;  // "u_saliences"
  const char* moments;    // "x_mean/x_scale"
  const Mat& weights;
  const Vec& mean;
  const Vec& scale;
};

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
  const Mat standardized =
      standardize_with(*block, VecView::of(side.mean), VecView::of(side.scale));
  return matmul(MatView::of(standardized), MatView::of(side.weights), Par::Sequential);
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
        {"x_new", "u_saliences", "x_mean/x_scale", model.u_saliences, model.x_mean, model.x_scale},
        x_new,
        which_name,
        model.k_used);
    if (!t) return fail(std::move(t.error()));
    out.x_scores = std::move(*t);
  }
  if (which != Pls3Which::XScores) {
    auto t = side_scores(
        {"y_new", "v_saliences", "y_mean/y_scale", model.v_saliences, model.y_mean, model.y_scale},
        y_new,
        which_name,
        model.k_used);
    if (!t) return fail(std::move(t.error()));
    out.y_scores = std::move(*t);
  }
  return out;
}

}  // namespace vexlor::core
