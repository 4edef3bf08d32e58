#pragma once
// Two-block PLS (PLS3, also PLS-SVD): the dense fit, the sparse fit, and the
// scores of new rows under a fitted model.
//
// A fit standardises X (n x p) and Y (n x q) column by column, forms the
// p x q cross-product M = Xs'Ys and keeps the leading singular directions of
// M (dense) or sparse directions found by alternating hard-threshold power
// steps on a deflated M (sparse). X is standardised implicitly (products on
// the raw X with its column means and scales) unless its means dominate its
// scales, n <= k, or the implicit route loses components to rounding; then an
// n x p standardised copy is formed. X and Y are read, never written; row- and
// column-major views are read in place.
//
// Every product, column-moment pass and decomposition of one fit runs 8-way
// parallel when n*p*q >= 1,000,000 (unless `sequential`), else sequentially;
// the parts are cut by size, so results never depend on the thread count.
// The single-component forms used by the confirmatory test always run
// sequentially.
//
// Errors are returned as CoreError; broken invariants throw Panic.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

// Options of every two-block fit.
struct Pls3Opts {
  std::uint64_t max_iter = 100;     // iteration cap of one sparse component
  double tol = 1e-8;                // convergence tolerance of the sparse iteration
  bool pre_standardized_x = false;  // X used as given: means 0, scales 1
  bool pre_standardized_y = false;
  bool sequential = false;  // every step of the fit sequential, whatever the size
};

// The two blocks after validation and standardisation, and their cross-product.
//
// Xs is x_std when present; else, when implicit_x, the raw X standardised on
// the fly with x_mean and x_scale; else (pre-standardised, column-major) the
// raw X. Ys is y_std when present, else the raw Y. The raw views belong to
// the caller and must outlive every use of the record.
struct Pls3Prepared {
  bool implicit_x = false;
  double mean_scale_ratio = 0.0;  // max_j |x_mean_j| / x_scale_j; read only when implicit_x
  std::optional<double> x_norm;   // ||Xs||_F from the moments; absent when pre-standardised
  Vec x_mean;
  Vec x_scale;
  Vec y_mean;
  Vec y_scale;
  std::optional<Mat> x_std;
  std::optional<Mat> y_std;
  Par parallel = Par::Sequential;
  Mat cross;  // M = Xs'Ys, p x q

  // The X block products read: x_std when present, else the raw view.
  MatView x_block(const MatView& x) const { return x_std ? MatView::of(*x_std) : x; }
  // Ys: y_std when present, else the raw view.
  MatView y_block(const MatView& y) const { return y_std ? MatView::of(*y_std) : y; }
};

// Validates and standardises, then forms the cross-product. Errors, in order:
// dimension_mismatch (rows of Y != n); invalid_argument for any weights (not
// implemented); non_finite_input (X, then Y); invalid_argument "k must be >=
// 1"; k_exceeds_max (k > min(p, q)); invalid_argument "insufficient n: need n
// >= 1 (got n=0)". A cross-product that is not finite although X and Y are
// (overflow of pre-standardised data) is returned as it is.
Result<Pls3Prepared> pls3_prepare(const MatView& x,
                                  const MatView& y,
                                  std::uint64_t k,
                                  const std::optional<VecView>& weights,
                                  const Pls3Opts& opts);

// M = Xs'Ys of a materialised or pre-standardised X (an implicit X panics), with
// the record's setting.
Mat pls3_cross_product(const Pls3Prepared& prep, const MatView& x, const MatView& y);

// Replaces x_std by the standardised copy of X and clears implicit_x (means,
// scales, ratio and norm stay); returns the new cross-product.
Mat pls3_materialize_x(Pls3Prepared& prep, const MatView& x, const MatView& y);

// The standardised n x p copy of X (unweighted).
Mat pls3_standardized_x_copy(const MatView& x);

// ---------------------------------------------------------------------------
// Components and the model
// ---------------------------------------------------------------------------

// Kept components: unit columns u (p x r) and v (q x r), values s (r).
struct Pls3Components {
  Mat u;
  Mat v;
  Vec s;
};

// What the fit form's rounding floor reads: the prepared record and the raw
// views it was made from.
struct Pls3FitContext {
  const Pls3Prepared& prep;
  MatView x;
  MatView y;
};

// The rounding floor of the single-component forms of the confirmatory test:
// ((max(rows, p, q) * 2^-52) * x_norm) * ||y_block||_F.
struct Pls3FloorSpec {
  std::uint64_t rows = 0;
  std::uint64_t p = 0;
  std::uint64_t q = 0;
  double x_norm = 0.0;
  MatView y_block;
};
double pls3_floor(const Pls3FloorSpec& spec);

// Fit form: the leading singular directions of M, at most k, each with a
// value of at least 1e-14 and at least the fit's rounding floor
// max(n, p, q) 2^-52 ||Xs||_F ||Ys||_F (under implicit standardisation
// max(floor, 1e-14) * 2 * (ratio + 1)); counting stops at the first value
// that fails (NaN fails). Columns sign-fixed by pls3_flip_signs. Fails with
// internal "SVD of X'Y failed to converge in pls3_fit" when the
// decomposition fails (a non-finite M among others).
Result<Pls3Components> pls3_svd_components(const MatView& m,
                                           std::uint64_t k,
                                           Par par,
                                           const Pls3FitContext& ctx);

// Holdout form (the confirmatory test): at most one component, sequential,
// floor pls3_floor(floor); same failure.
Result<Pls3Components> pls3_svd_components_holdout(const MatView& m, const Pls3FloorSpec& floor);

// The leading Y direction of a split: v sign-fixed with its u, and its value.
struct Pls3Direction {
  Vec v;
  double s = 0.0;
};
// Split form: nullopt when the leading value is below 1e-14 or below `floor`
// (or NaN); the failure as above.
Result<std::optional<Pls3Direction>> pls3_split_fit(const MatView& m, double floor);

// For each column j: when the first entry of largest |u_ij| (NaN never wins)
// is negative, column j of u and of v change sign. u and v have the same
// number of columns (else Panic).
void pls3_flip_signs(Mat& u, Mat& v);

// The sparse fit's per-component record.
struct Pls3SparseInfo {
  std::vector<bool> converged;
  std::vector<std::uint64_t> n_iter;
  std::uint64_t keep_x = 0;
  std::uint64_t keep_y = 0;
};

// The fitted two-block model. The sparse fields are absent for a dense fit.
struct Pls3Model {
  std::optional<std::uint64_t> keep_x;
  std::optional<std::uint64_t> keep_y;
  std::optional<std::vector<bool>> converged;
  std::optional<std::vector<std::uint64_t>> n_iter;
  Mat u_saliences;  // p x k_used
  Mat v_saliences;  // q x k_used
  Vec singular_values;
  Mat x_scores;  // n x k_used, Xs u_saliences
  Mat y_scores;  // n x k_used, Ys v_saliences
  Vec x_mean;
  Vec x_scale;
  Vec y_mean;
  Vec y_scale;
  std::uint64_t k_used = 0;
  bool pre_standardized_x = false;
  bool pre_standardized_y = false;
};

// Scores of the training rows (Xs W) for a p x r weight matrix, without
// forming Xs under implicit standardisation.
Mat pls3_x_scores(const Pls3Prepared& prep, const MatView& x, const MatView& w);

// The model from the prepared record (consumed: its standardised copies are
// dropped) and the components.
Pls3Model pls3_assemble_model(Pls3Prepared&& prep,
                              const MatView& x,
                              const MatView& y,
                              bool pre_standardized_x,
                              bool pre_standardized_y,
                              Pls3Components&& comps,
                              std::optional<Pls3SparseInfo> sparse);

// The dense fit (pls3_fit, plssvd_fit): up to k components; fewer (even 0) is
// not an error. Errors: those of pls3_prepare and pls3_svd_components.
Result<Pls3Model> pls3_fit_model(const MatView& x,
                                 const MatView& y,
                                 std::uint64_t k,
                                 const std::optional<VecView>& weights,
                                 const Pls3Opts& opts);

// ---------------------------------------------------------------------------
// Sparse fit
// ---------------------------------------------------------------------------

// The keeps as a message names them: the confirmatory test's options, or the
// arguments of spls3_fit as its caller spells them.
struct Spls3KeepNames {
  std::string_view x = "keep_x";
  std::string_view y = "keep_y";
};
inline constexpr Spls3KeepNames kSpls3FitKeepNames{"keep_X", "keep_Y"};

// Checks the keeps (absent means all columns) against p and q, then, when
// they select fewer than all columns of a side, max_iter >= 1 and a finite
// tol >= 0. Returns whether selection is active. All failures are
// invalid_argument naming the keeps by `names` with n_features and n_targets.
Result<bool> check_spls3_opts(std::optional<std::uint64_t> keep_x,
                              std::optional<std::uint64_t> keep_y,
                              std::uint64_t p,
                              std::uint64_t q,
                              std::uint64_t max_iter,
                              double tol,
                              Spls3KeepNames names = {});

enum class Spls3Status : std::uint8_t { CapReached = 0, Converged = 1, Empty = 2 };

// One sparse component of M: u (p, at most keep_x non-zeros) and v (q, at most
// keep_y), both unit length, s = u'Mv, the iterations run. With status Empty
// u and v are empty. Fails with internal "SVD of the deflated X'Y failed in
// spls3_fit" when the starting decomposition fails.
struct Spls3Component {
  Vec u;
  Vec v;
  double s = 0.0;
  std::uint64_t n_iter = 0;
  Spls3Status status = Spls3Status::Empty;
};
Result<Spls3Component> spls3_component(const MatView& m,
                                       std::uint64_t keep_x,
                                       std::uint64_t keep_y,
                                       std::uint64_t max_iter,
                                       double tol,
                                       Par par);

// Accepted components in order, sign-fixed, with their convergence flags and
// iteration counts.
struct Spls3Components {
  Pls3Components comps;
  std::vector<bool> converged;
  std::vector<std::uint64_t> n_iter;
};

// Fit form: up to k components, M deflated by s u v' after each; a component
// that comes back empty or below 1e-14 or the fit's rounding floor (as in
// pls3_svd_components) ends the loop. M is taken over.
Result<Spls3Components> spls3_components(Mat m,
                                         std::uint64_t k,
                                         std::uint64_t keep_x,
                                         std::uint64_t keep_y,
                                         std::uint64_t max_iter,
                                         double tol,
                                         const Pls3FitContext& ctx);

// Test form (the confirmatory test): at most one component, sequential,
// floor pls3_floor(floor).
Result<Spls3Components> spls3_components_test(Mat m,
                                              std::uint64_t keep_x,
                                              std::uint64_t keep_y,
                                              std::uint64_t max_iter,
                                              double tol,
                                              const Pls3FloorSpec& floor);

// The sparse fit (spls3_fit). With keep_x = p and keep_y = q it is the dense
// fit with every component converged after 0 iterations. Errors: those of
// check_spls3_opts (first), pls3_prepare and spls3_component.
Result<Pls3Model> spls3_fit_model(const MatView& x,
                                  const MatView& y,
                                  std::uint64_t k,
                                  std::uint64_t keep_x,
                                  std::uint64_t keep_y,
                                  const std::optional<VecView>& weights,
                                  const Pls3Opts& opts);

// ---------------------------------------------------------------------------
// Scores of new rows
// ---------------------------------------------------------------------------

enum class Pls3Which : std::uint8_t { XScores = 0, YScores = 1, Both = 2 };

struct Pls3Scores {
  std::optional<Mat> x_scores;  // rows of X_new x k_used
  std::optional<Mat> y_scores;  // rows of Y_new x k_used
};

// Standardises the new rows with the model's means and scales and multiplies
// by its saliences, sequentially on the calling thread. The X part is checked
// and computed first; a part not asked for is not read. Errors per part:
// invalid_argument when its block is absent, shape_mismatch for its column
// count or the model's shapes, non_finite_input.
Result<Pls3Scores> pls3_transform_model(const Pls3Model& model,
                                        const std::optional<MatView>& x_new,
                                        const std::optional<MatView>& y_new,
                                        Pls3Which which);

}  // namespace vexlor::core
