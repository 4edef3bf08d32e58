// The sparse two-block fit: alternating hard-threshold power steps on the
// cross-product, started from its leading right singular vector, with M
// deflated by each accepted component.

#include <cmath>
#include <functional>

#include "fit/products.hpp"
#include "linalg/eigen_view.hpp"
#include "pls3/floors.hpp"
#include "vexlor/core/keep.hpp"
#include "vexlor/core/pls3.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Below this norm a thresholded step leaves nothing: the component is empty.
constexpr double kSelectFloor = 1e-14;

// The loop of both forms: up to k components, each ended by an empty
// component, a value below 1e-14 or below the floor (computed once, at the
// first component that gets that far; NaN fails both), then M -= s u v'.
Result<Spls3Components> component_loop(Mat m,
                                       std::uint64_t k,
                                       std::uint64_t keep_x,
                                       std::uint64_t keep_y,
                                       std::uint64_t max_iter,
                                       double tol,
                                       Par par,
                                       const std::function<double()>& floor_of) {
  // Components are kept in order of acceptance. The reservation is capped at 1024, so a very large
  // k does not allocate up front.
  std::vector<Spls3Component> kept;
  kept.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, 1024)));
  // The floor stays empty until the first component whose value clears kPls3MinSingularValue.
  // Components that stop earlier never trigger the floor_of call.
  std::optional<double> floor;
  while (kept.size() < k) {
    // Each component is taken from the current M, which the step below has already deflated by
    // every earlier component.
    auto comp = spls3_component(MatView::of(m), keep_x, keep_y, max_iter, tol, par);
    if (!comp) return fail(std::move(comp.error()));
    if (comp->status == Spls3Status::Empty) break;
    // The comparison is written negated so that a NaN value fails it and ends the loop, as a plain
    // s < limit test would not.
    if (!(comp->s >= detail::kPls3MinSingularValue)) break;
    if (!floor) floor = floor_of();
    if (!(comp->s >= *floor)) break;
    kept.push_back(std::move(*comp));
    if (kept.size() == k) break;  // the last deflation would go unused
    const Spls3Component& c = kept.back();
    // Column j of M loses (s v_j) u; each column is one task's.
    const std::size_t parts = detail::product_parts(par);
    const auto q = static_cast<std::size_t>(m.cols());
    detail::run_parts(parts, [&](std::size_t a) {
      for (std::size_t j = detail::part_begin(a, q, parts); j < detail::part_begin(a + 1, q, parts);
           ++j) {
        const auto jj = static_cast<Eigen::Index>(j);
        // With s = 2 and v_j = 0.5, column j loses 1.0 times u.
        m.col(jj) -= (c.s * c.v[jj]) * c.u;
      }
    });
  }

  // The result may be narrower than k, since the loop can stop early. With r = 0 the matrices keep
  // p and q rows and have no columns.
  const auto p = m.rows(), q = m.cols();
  const auto r = static_cast<Eigen::Index>(kept.size());
  Spls3Components out;
  out.comps.u.resize(p, r);
  out.comps.v.resize(q, r);
  out.comps.s.resize(r);
  for (Eigen::Index c = 0; c < r; ++c) {
    const Spls3Component& comp = kept[static_cast<std::size_t>(c)];
    out.comps.u.col(c) = comp.u;
    out.comps.v.col(c) = comp.v;
    out.comps.s[c] = comp.s;
    // A component that ended with CapReached is recorded as not converged. Its n_iter is then
    // max_iter.
    out.converged.push_back(comp.status == Spls3Status::Converged);
    out.n_iter.push_back(comp.n_iter);
  }
  // Each column's u is made to have its first largest-magnitude entry positive, and v is flipped
  // with it. Each product s u v' is unchanged.
  pls3_flip_signs(out.comps.u, out.comps.v);
  return out;
}

Status check_side_keep(std::optional<std::uint64_t> keep,
                       std::uint64_t limit,
                       std::string_view name,
                       std::string_view limit_name) {
  // An absent keep places no limit and passes.
  if (!keep) return {};
  return check_keep_named(*keep, limit, name, limit_name);
}

}  // namespace

// The result is whether selection is active, meaning some keep is below its side's column count.
// max_iter and tol are checked only when it is. For example, p = 10, keep_x = 10 and keep_y absent
// gives false with no check of tol.
Result<bool> check_spls3_opts(std::optional<std::uint64_t> keep_x,
                              std::optional<std::uint64_t> keep_y,
                              std::uint64_t p,
                              std::uint64_t q,
                              std::uint64_t max_iter,
                              double tol,
                              Spls3KeepNames names) {
  if (auto st = check_side_keep(keep_x, p, names.x, "n_features"); !st) return fail(st.error());
  if (auto st = check_side_keep(keep_y, q, names.y, "n_targets"); !st) return fail(st.error());
  const bool active = (keep_x && *keep_x < p) || (keep_y && *keep_y < q);
  if (!active) return false;
  if (max_iter == 0)
    return fail(CoreError::InvalidArgument{fill_template(
        "max_iter must be >= 1 when {} or {} selects fewer than all columns "
        "(max_iter=0 would skip selection entirely)",
        {names.x, names.y})});
  // The negated form also rejects a NaN tol.
  if (!(std::isfinite(tol) && tol >= 0.0))
    return fail(CoreError::InvalidArgument{fill_template(
        "tol must be finite and >= 0 when {} or {} selects fewer than all columns (got tol={})",
        {names.x, names.y, format_shortest(tol)})});
  return true;
}

Result<Spls3Component> spls3_component(const MatView& m,
                                       std::uint64_t keep_x,
                                       std::uint64_t keep_y,
                                       std::uint64_t max_iter,
                                       double tol,
                                       Par par) {
  // The power steps start from the leading right singular vector of the current M.
  auto svd = thin_svd(m, par);
  if (!svd) return fail(CoreError::Internal{"SVD of the deflated X'Y failed in spls3_fit"});
  Spls3Component out;
  Vec v = svd->v.col(0);
  // The start's sign: its first entry of largest magnitude made positive.
  Eigen::Index at = 0;
  for (Eigen::Index j = 1; j < v.size(); ++j)
    if (std::abs(v[j]) > std::abs(v[at])) at = j;
  // The size check keeps an empty v, whose at stays 0, from being read.
  if (v.size() > 0 && v[at] < 0) v = -v;

  const MatView mt = transposed(m);
  Vec u = Vec::Zero(static_cast<Eigen::Index>(m.rows));
  // These defaults describe running to the cap and are overwritten on convergence. With max_iter =
  // 0 the loop is skipped, u stays zero and s comes out 0.
  out.status = Spls3Status::CapReached;
  out.n_iter = max_iter;
  // Each iteration computes u = M v, selected and normalised with keep_x, and then v = M' u with
  // keep_y. A false return from either selection ends the step with a default-constructed
  // component.
  for (std::uint64_t i = 1; i <= max_iter; ++i) {
    const Vec v_old = v;
    u = matvec(m, VecView::of(v), par);
    if (!select_keep_and_normalize(u, keep_x, kSelectFloor)) return Spls3Component{};
    v = matvec(mt, VecView::of(u), par);
    if (!select_keep_and_normalize(v, keep_y, kSelectFloor)) return Spls3Component{};
    // Convergence is judged on v alone, by its largest entry change since the last iteration. The
    // test is strict, so tol = 0 never converges and runs to max_iter.
    if (detail::max_abs_change(v, v_old) < tol) {
      out.status = Spls3Status::Converged;
      out.n_iter = i;
      break;
    }
  }
  // u'(M v) as one 8-lane dot product.
  out.s = dot(VecView::of(u), VecView::of(matvec(m, VecView::of(v), par)));
  out.u = std::move(u);
  out.v = std::move(v);
  return out;
}

Result<Spls3Components> spls3_components(Mat m,
                                         std::uint64_t k,
                                         std::uint64_t keep_x,
                                         std::uint64_t keep_y,
                                         std::uint64_t max_iter,
                                         double tol,
                                         const Pls3FitContext& ctx) {
  // The floor is built from the prepared blocks, including the widening that an implicit X
  // carries. The lambda runs only when component_loop first needs it.
  return component_loop(std::move(m), k, keep_x, keep_y, max_iter, tol, ctx.prep.parallel, [&] {
    return detail::pls3_fit_floor(ctx);
  });
}

Result<Spls3Components> spls3_components_test(Mat m,
                                              std::uint64_t keep_x,
                                              std::uint64_t keep_y,
                                              std::uint64_t max_iter,
                                              double tol,
                                              const Pls3FloorSpec& floor) {
  // The one-component form runs sequentially, with a floor taken from the given spec rather than
  // from a prepared fit.
  return component_loop(std::move(m), 1, keep_x, keep_y, max_iter, tol, Par::Sequential, [&] {
    return pls3_floor(floor);
  });
}

Result<Pls3Model> spls3_fit_model(const MatView& x,
                                  const MatView& y,
                                  std::uint64_t k,
                                  std::uint64_t keep_x,
                                  std::uint64_t keep_y,
                                  const std::optional<VecView>& weights,
                                  const Pls3Opts& opts) {
  auto active = check_spls3_opts(
      keep_x, keep_y, x.cols, y.cols, opts.max_iter, opts.tol, kSpls3FitKeepNames);
  if (!active) return fail(std::move(active.error()));
  // When both sides keep every column, the dense fit is used. Each of its components is recorded
  // as converged after 0 iterations.
  if (keep_x == x.cols && keep_y == y.cols) {
    auto model = pls3_fit_model(x, y, k, weights, opts);
    if (!model) return model;
    model->keep_x = keep_x;
    model->keep_y = keep_y;
    model->converged = std::vector<bool>(static_cast<std::size_t>(model->k_used), true);
    model->n_iter = std::vector<std::uint64_t>(static_cast<std::size_t>(model->k_used), 0);
    return model;
  }

  auto prep = pls3_prepare(x, y, k, weights, opts);
  if (!prep) return fail(std::move(prep.error()));
  // The cross-product is moved into the loop, so prep->cross is not read again afterwards.
  auto fit = spls3_components(
      std::move(prep->cross), k, keep_x, keep_y, opts.max_iter, opts.tol, {*prep, x, y});
  if (!fit) return fail(std::move(fit.error()));
  // Fewer than k components from an implicit X trigger one retry on a materialised X.
  // pls3_materialize_x clears implicit_x, so the floor is then no longer widened by the mean/scale
  // ratio.
  if (static_cast<std::uint64_t>(fit->comps.s.size()) < k && prep->implicit_x) {
    fit = spls3_components(
        pls3_materialize_x(*prep, x, y), k, keep_x, keep_y, opts.max_iter, opts.tol, {*prep, x, y});
    if (!fit) return fail(std::move(fit.error()));
  }
  return pls3_assemble_model(
      std::move(*prep),
      x,
      y,
      opts.pre_standardized_x,
      opts.pre_standardized_y,
      std::move(fit->comps),
      Pls3SparseInfo{std::move(fit->converged), std::move(fit->n_iter), keep_x, keep_y});
}

}  // namespace vexlor::core
