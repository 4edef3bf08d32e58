// The PLS1 component loop on the explicit and the implicit backend.

#include "vexlor/core/nipals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "fit/products.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/keep.hpp"

namespace vexlor::core {
namespace {

constexpr double kEps = 2.220446049250313e-16;  // 2^-52
constexpr double kTinyTt = 1e-14;

Vec contiguous(const VecView& v) {
  Vec out(static_cast<Eigen::Index>(v.len));
  for (std::size_t i = 0; i < v.len; ++i) out[static_cast<Eigen::Index>(i)] = v[i];
  return out;
}

// One score step: t = X~ r, written to the n entries the caller gives, and
// t't; when t't is not below 1e-14 (NaN goes on), also the loading X~'t / t't.
// Returns false to stop.
struct StepOut {
  double tt = 0.0;
  Vec loading;
};

void copy_scores(const Vec& from, double* t) { std::copy(from.begin(), from.end(), t); }

class ExplicitOps {
 public:
  ExplicitOps(const MatView& x, Par par) : x_(x), par_(par) {}

  Vec cross(const double* y) const { return detail::xt_times_raw(x_, y, par_); }

  bool step(const Vec& r, double* t, StepOut& out) const {
    Vec u;
    if (x_.is_row_major()) {
      Vec tr;
      detail::rowmajor_scores_xt(x_, r.data(), detail::ScorePost{}, tr, u, par_);
      copy_scores(tr, t);
    } else {
      detail::x_times_into(x_, r.data(), par_, t);
    }
    out.tt = x_.rows == 0 ? 0.0 : squared_norm(VecView::contiguous(t, x_.rows));
    if (out.tt < kTinyTt) return false;
    if (!x_.is_row_major()) u = detail::xt_times_raw(x_, t, par_);
    out.loading = u * (1.0 / out.tt);
    return true;
  }

 private:
  MatView x_;
  Par par_;
};

class ImplicitOps {
 public:
  // The row scales are read where they lie when contiguous: a copy would
  // hold n values more.
  explicit ImplicitOps(const ImplicitContext& ctx) : ctx_(ctx), has_rs_(ctx.row_scale.has_value()) {
    if (!has_rs_) return;
    if (ctx.row_scale->stride == 1) {
      rs_ = ctx.row_scale->data;
    } else {
      rs_copy_ = contiguous(*ctx.row_scale);
      rs_ = rs_copy_.data();
    }
  }
  // rs_ may point into the object itself.
  ImplicitOps(const ImplicitOps&) = delete;
  ImplicitOps& operator=(const ImplicitOps&) = delete;

  // ((u_j - m_j S_v) / s_j) alpha with u = X'v', v' = v o rs, S_v = sum v'.
  Vec finish_xt(const Vec& u, const double* v, double alpha) const {
    double sv = -0.0;
    const std::size_t n = ctx_.x.rows;
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      sv = sv + (has_rs() ? v[ii] * rs_[ii] : v[ii]);
    }
    Vec out(u.size());
    for (Eigen::Index j = 0; j < u.size(); ++j) {
      const auto jj = static_cast<std::size_t>(j);
      out[j] = ((u[j] - ctx_.mean[jj] * sv) / ctx_.scale[jj]) * alpha;
    }
    return out;
  }

  // v holds n values. X'v, and X'(v o rs) on a column-major X, read v where it
  // lies: a copy would hold n values more.
  Vec xt(const double* v, double alpha) const {
    if (!has_rs()) return finish_xt(detail::xt_times_raw(ctx_.x, v, ctx_.par), v, alpha);
    return finish_xt(detail::xt_times_scaled_raw(ctx_.x, v, rs_, ctx_.par), v, alpha);
  }

  Vec cross(const double* y) const { return xt(y, 1.0); }

  // z = r / s and the shift x = sum m_j z_j (left to right from the first product).
  double prepare_z(const Vec& r, Vec& z) const {
    const std::size_t p = ctx_.x.cols;
    z.resize(static_cast<Eigen::Index>(p));
    for (std::size_t j = 0; j < p; ++j) z[static_cast<Eigen::Index>(j)] = r[static_cast<Eigen::Index>(j)] / ctx_.scale[j];
    double shift = -0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const double term = ctx_.mean[j] * z[static_cast<Eigen::Index>(j)];
      shift = j == 0 ? term : shift + term;
    }
    return shift;
  }

  Vec scores(const Vec& r) const {
    Vec t(static_cast<Eigen::Index>(ctx_.x.rows));
    scores_into(r, t.data());
    return t;
  }

  // The scores written to t (n entries).
  void scores_into(const Vec& r, double* t) const {
    Vec z;
    const double shift = prepare_z(r, z);
    const detail::ScorePost post{shift, has_rs() ? rs_ : nullptr};
    if (ctx_.x.is_row_major()) {
      copy_scores(detail::rowmajor_scores(ctx_.x, z.data(), post, ctx_.par), t);
      return;
    }
    detail::x_times_into(ctx_.x, z.data(), ctx_.par, t);
    for (std::size_t i = 0; i < ctx_.x.rows; ++i) {
      t[i] = t[i] - shift;
      if (has_rs()) t[i] = t[i] * rs_[i];
    }
  }

  bool step(const Vec& r, double* t, StepOut& out) const {
    Vec u;
    if (ctx_.x.is_row_major()) {
      Vec z, tr;
      const double shift = prepare_z(r, z);
      const detail::ScorePost post{shift, has_rs() ? rs_ : nullptr};
      detail::rowmajor_scores_xt(ctx_.x, z.data(), post, tr, u, ctx_.par);
      copy_scores(tr, t);
    } else {
      scores_into(r, t);
    }
    out.tt = ctx_.x.rows == 0 ? 0.0 : squared_norm(VecView::contiguous(t, ctx_.x.rows));
    if (out.tt < kTinyTt) return false;
    if (ctx_.x.is_row_major()) {
      out.loading = finish_xt(u, t, 1.0 / out.tt);
    } else {
      out.loading = xt(t, 1.0 / out.tt);
    }
    return true;
  }

 private:
  bool has_rs() const { return has_rs_; }
  ImplicitContext ctx_;
  bool has_rs_;
  const double* rs_ = nullptr;
  Vec rs_copy_;
};

Mat first_cols(const Mat& m, std::uint64_t b) { return m.leftCols(static_cast<Eigen::Index>(b)); }

// The component loop. band is present for the implicit backend only; nullopt
// is returned only through its gate.
template <class Ops>
std::optional<NipalsFit> component_loop(const Ops& ops, const VecView& y, std::uint64_t n,
                                        std::uint64_t n_floor, std::uint64_t p, std::uint64_t k,
                                        std::optional<std::uint64_t> keep, double x_norm,
                                        std::optional<double> ratio, Par par) {
  if (y.len != n) panic("NIPALS: y has a length other than the rows of X");
  // y where it lies when it is contiguous: a copy would hold n values more.
  Vec y_copy;
  if (y.stride != 1) y_copy = contiguous(y);
  Vec c = ops.cross(y.stride != 1 ? y_copy.data() : y.data);
  const double y_norm = stable_norm(y);
  const double floor = nipals_floor(n_floor, p, x_norm, y_norm);
  std::optional<double> band;
  if (ratio) band = ((*ratio + 1.0) + (*ratio + 1.0)) * floor;
  const std::uint64_t keep_eff = keep.value_or(p);

  const auto pi = static_cast<Eigen::Index>(p), ki = static_cast<Eigen::Index>(k);
  Mat R = Mat::Zero(pi, ki), P = Mat::Zero(pi, ki), W = Mat::Zero(pi, ki);
  Vec Q = Vec::Zero(ki);
  // The scores, grown by a column per component (a reallocation) into which
  // the step writes them: no component's scores are held twice, in a list or
  // a vector of their own and in T.
  Mat T(static_cast<Eigen::Index>(n), 0);
  for (std::uint64_t a = 0; a < k; ++a) {
    if (band) {
      const double norm =
          kept_norm(std::span<const double>(c.data(), static_cast<std::size_t>(c.size())), keep)
              .first;
      if (*band > norm) return std::nullopt;
    }
    Vec w = c;
    if (!select_keep_and_normalize(w, keep_eff, floor)) break;
    Vec r = pls1_x_weight(w, R, P, a);
    const auto ai = static_cast<Eigen::Index>(a);
    T.conservativeResize(Eigen::NoChange, ai + 1);
    const double* t = T.col(ai).data();
    StepOut s;
    if (!ops.step(r, T.col(ai).data(), s)) {
      T.conservativeResize(Eigen::NoChange, ai);
      break;
    }
    // Left to right from -0.0: the order is part of the result.
    double d = -0.0;
    for (std::uint64_t i = 0; i < n; ++i) d = d + y[i] * t[i];
    const double q = (1.0 / s.tt) * d;
    const double f = s.tt * q;
    for (Eigen::Index j = 0; j < pi; ++j) c[j] = c[j] - s.loading[j] * f;
    R.col(ai) = r;
    P.col(ai) = s.loading;
    W.col(ai) = w;
    Q[ai] = q;
  }

  NipalsFit fit;
  fit.k_used = static_cast<std::uint64_t>(T.cols());
  fit.T = std::move(T);
  if (fit.k_used == k) {
    fit.P = std::move(P);
    fit.W = std::move(W);
    fit.Q = std::move(Q);
  } else {
    fit.P = first_cols(P, fit.k_used);
    fit.W = first_cols(W, fit.k_used);
    fit.Q = Q.head(static_cast<Eigen::Index>(fit.k_used));
  }
  fit.coef = pls1_coefficients(fit.W, fit.P, fit.Q, fit.k_used, par);
  return fit;
}

}  // namespace

double nipals_floor(std::uint64_t n, std::uint64_t p, double x_norm, double y_norm) {
  const double prod =
      ((static_cast<double>(std::max(n, p)) * kEps) * x_norm) * y_norm;
  if (std::isnan(prod)) return 1e-14;
  return std::max(prod, 1e-14);
}

NipalsFit pls1_nipals_x(const MatView& x, const VecView& y, std::uint64_t k,
                        std::optional<std::uint64_t> keep, bool sequential, double x_norm) {
  const Par par = fit_par(x.rows, x.cols, k, sequential);
  auto fit = component_loop(ExplicitOps(x, par), y, x.rows, x.rows, x.cols, k, keep, x_norm,
                            std::nullopt, par);
  if (!fit) panic("internal error: the X backend never returns Gate::Unresolved");
  return std::move(*fit);
}

std::optional<NipalsFit> pls1_nipals_implicit(const MatView& x, const VecView& y,
                                              const VecView& mean, const VecView& scale,
                                              const std::optional<VecView>& row_scale,
                                              std::uint64_t k, std::optional<std::uint64_t> keep,
                                              bool sequential, double x_norm, double ratio,
                                              std::uint64_t n_floor) {
  if (mean.len < x.cols || scale.len < x.cols || (row_scale && row_scale->len < x.rows)) {
    panic("pls1_nipals_implicit: mean, scale or row scale shorter than X");
  }
  const Par par = fit_par(x.rows, x.cols, k, sequential);
  const ImplicitContext ctx{x, mean, scale, row_scale, par};
  return component_loop(ImplicitOps(ctx), y, x.rows, n_floor, x.cols, k, keep, x_norm, ratio, par);
}

Vec pls1_x_weight(const Vec& w, const Mat& r, const Mat& p, std::uint64_t a) {
  if (a == 0) return w;
  if (a > static_cast<std::uint64_t>(r.cols()) || a > static_cast<std::uint64_t>(p.cols())) {
    panic("pls1_x_weight: component index out of range");
  }
  const Eigen::Index ai = static_cast<Eigen::Index>(a), pn = w.size();
  // Hand-written left-to-right sums from -0.0: the order is part of the result.
  std::vector<double> u(static_cast<std::size_t>(a));
  for (Eigen::Index i = 0; i < ai; ++i) {
    double s = -0.0;
    for (Eigen::Index j = 0; j < pn; ++j) s = s + p(j, i) * w[j];
    u[static_cast<std::size_t>(i)] = s;
  }
  Vec out(pn);
  for (Eigen::Index j = 0; j < pn; ++j) {
    double s = -0.0;
    for (Eigen::Index i = 0; i < ai; ++i) s = s + r(j, i) * u[static_cast<std::size_t>(i)];
    out[j] = w[j] - s;
  }
  return out;
}

Vec pls1_xt_times(const MatView& x, const VecView& v, double alpha, Par par) {
  if (v.len < x.rows) panic("pls1_xt_times: v is shorter than the rows of X");
  const Vec vc = contiguous(v);
  return detail::xt_times_raw(x, vc.data(), par) * alpha;
}

std::pair<double, Vec> pls1_scores_x(const MatView& x, const VecView& r, Par par) {
  const Vec rc = contiguous(r);
  Vec t = detail::x_times_raw(x, rc.data(), par);
  const double tt = x.rows == 0 ? 0.0 : squared_norm(VecView::of(t));
  return {tt, std::move(t)};
}

Vec pls1_implicit_xt_times(const ImplicitContext& ctx, const VecView& v, double alpha) {
  return ImplicitOps(ctx).xt(contiguous(v).data(), alpha);
}

std::pair<double, Vec> pls1_implicit_scores(const ImplicitContext& ctx, const VecView& r) {
  Vec t = ImplicitOps(ctx).scores(contiguous(r));
  const double tt = ctx.x.rows == 0 ? 0.0 : squared_norm(VecView::of(t));
  return {tt, std::move(t)};
}

Vec pls1_coefficients(const Mat& w, const Mat& p, const Vec& q, std::uint64_t b, Par par) {
  if (b > static_cast<std::uint64_t>(w.cols()) || b > static_cast<std::uint64_t>(p.cols()) ||
      b > static_cast<std::uint64_t>(q.size())) {
    panic("pls1_coefficients: index out of range");
  }
  const auto rows = static_cast<std::size_t>(w.rows());
  if (p.rows() != w.rows()) panic("pls1_coefficients: W and P have different row counts");
  if (b == 0) return Vec::Zero(w.rows());
  const MatView wb = MatView::col_major(w.data(), rows, b);
  // M = P_b' W_b, each entry an 8-lane dot product of two columns.
  Mat m(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(b));
  std::vector<const double*> p_cols(b);
  for (std::uint64_t i = 0; i < b; ++i) p_cols[i] = p.col(static_cast<Eigen::Index>(i)).data();
  for (std::uint64_t j = 0; j < b; ++j)
    simd::kernels().dots(p_cols.data(), b, rows, w.col(static_cast<Eigen::Index>(j)).data(),
                         m.col(static_cast<Eigen::Index>(j)).data());
  Mat v = q.head(static_cast<Eigen::Index>(b));
  lu_solve_in_place(MatView::of(m), v);
  return matvec(wb, VecView::contiguous(v.data(), b), par);
}

}  // namespace vexlor::core
