// The raw_perm route's refit paths: per fold, the standardised blocks, the row-scaled fit
// matrix, its norm and the path's state are built once; then every response column is
// refitted on the explicit block, or in chunks by the multi-k dual fit or on the Gram form,
// and its held-out sums are taken. Sums run in index order from -0.0 as written; do not
// reassociate them.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "fit/gram_fit_steps.hpp"
#include "fit/observations.hpp"
#include "signal_test/column_chunks.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/gram.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/multi_k.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/raw_perm.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

using detail::column_of;

// The rows of one fold, each column j multiplied by 2^-E_j with E_j the exponent of its
// scale over the fold's rows, and centred on its plain mean c: Z = X_g 2^-E - 1 c'. The
// piece holds Z'Z, the column sums e of Z (what rounding leaves of 0), c and E. The Gram
// matrix of a fold's standardised training rows is the sum of the other folds' pieces,
// each brought to the training scale's powers of two and shifted from c to the training
// mean, then scaled: a quarter of the work of forming it from the rows, and a sum of
// positive parts with no cancellation. The powers of two keep every product as far from
// overflow and underflow as the standardised rows' own.
struct FoldPiece {
  std::uint64_t rows = 0;
  std::vector<int> exponent;
  Vec center;
  Vec residue;
  Mat cross;
};

FoldPiece fold_piece(const MatView& x, const std::vector<std::uint64_t>& rows) {
  FoldPiece piece;
  piece.rows = rows.size();
  const ColumnStandardized moments =
      column_standardize(x, RowList(rows), std::nullopt, std::nullopt, false);
  Mat z = select_rows(x, rows);
  const auto p = z.cols(), m = z.rows();
  piece.exponent.resize(static_cast<std::size_t>(p));
  piece.center.resize(p);
  piece.residue.resize(p);
  for (Eigen::Index j = 0; j < p; ++j) {
    const int e = std::ilogb(moments.scale[j]);
    // Index order from -0.0; not to be reassociated.
    double sum = -0.0;
    for (Eigen::Index i = 0; i < m; ++i) {
      z(i, j) = std::ldexp(z(i, j), -e);
      sum = sum + z(i, j);
    }
    const double c = m == 0 ? 0.0 : sum / static_cast<double>(m);
    double residue = -0.0;
    for (Eigen::Index i = 0; i < m; ++i) {
      z(i, j) = z(i, j) - c;
      residue = residue + z(i, j);
    }
    piece.exponent[static_cast<std::size_t>(j)] = e;
    piece.center[j] = c;
    piece.residue[j] = residue;
  }
  piece.cross = gram_of_rows(transposed(MatView::of(z)), Par::Parallel);
  return piece;
}

// Sum over the rows i of every fold but f of ((x_i - mean) / scale)((x_i - mean) / scale)',
// from the pieces. With F_j the exponent of scale_j, each fold's piece is brought to
// 2^-F by r_j = 2^(E_j - F_j) and, with d = c r - mean 2^-F, adds
// Z'Z r r' + (e r) d' + d (e r)' + m d d' (exact for any centre c); folds in fold order, then
// entry (j, l) is divided by (scale_j 2^-F_j)(scale_l 2^-F_l). The lower triangle is formed
// and mirrored.
Mat gram_from_pieces(const std::vector<FoldPiece>& pieces,
                     std::uint64_t f,
                     const Vec& mean,
                     const Vec& scale) {
  const Eigen::Index p = mean.size();
  std::vector<int> target(static_cast<std::size_t>(p));
  for (Eigen::Index j = 0; j < p; ++j) target[static_cast<std::size_t>(j)] = std::ilogb(scale[j]);
  Mat g = Mat::Zero(p, p);
  Vec r(p), e(p), d(p);
  for (std::size_t h = 0; h < pieces.size(); ++h) {
    if (h == f) continue;
    const FoldPiece& piece = pieces[h];
    const double m = static_cast<double>(piece.rows);
    for (Eigen::Index j = 0; j < p; ++j) {
      const auto jj = static_cast<std::size_t>(j);
      r[j] = std::ldexp(1.0, piece.exponent[jj] - target[jj]);
      e[j] = piece.residue[j] * r[j];
      d[j] = piece.center[j] * r[j] - std::ldexp(mean[j], -target[jj]);
    }
    for (Eigen::Index l = 0; l < p; ++l)
      for (Eigen::Index j = l; j < p; ++j)
        g(j, l) = g(j, l) + ((((piece.cross(j, l) * r[j]) * r[l] + e[j] * d[l]) + d[j] * e[l]) +
                             m * d[j] * d[l]);
  }
  for (Eigen::Index l = 0; l < p; ++l)
    for (Eigen::Index j = l; j < p; ++j) {
      const auto jj = static_cast<std::size_t>(j), ll = static_cast<std::size_t>(l);
      g(j, l) = (g(j, l) / std::ldexp(scale[j], -target[jj])) / std::ldexp(scale[l], -target[ll]);
      g(l, j) = g(j, l);
    }
  return g;
}

// The folds' pieces are kept while they hold at most this many doubles (128 MiB) or no
// more than X.
constexpr std::uint64_t kPiecesElements = std::uint64_t{1} << 24;

// The n_folds p x p cross-products of the folds' pieces.
std::uint64_t piece_elements(std::uint64_t p, std::uint64_t n_folds) {
  return sat_mul(n_folds, sat_mul(p, p));
}

// Whether the Gram path's folds take their Gram matrices from the folds' pieces: when
// unweighted, and the pieces take no more memory than X or kPiecesElements doubles.
// Weighted folds scale their rows by weights rescaled per fold, so their Gram matrices are
// formed from the rows.
bool keeps_pieces(
    RawPermMode mode, std::uint64_t n, std::uint64_t p, std::uint64_t n_folds, bool weighted) {
  return mode == RawPermMode::Gram && !weighted &&
         piece_elements(p, n_folds) <= std::max(sat_mul(n, p), kPiecesElements);
}

// A fold's blocks, the row-scaled copy of a weighted fold, the path's state, and on the
// Gram path the folds' pieces while it keeps them: the pieces are held beside every batch,
// so counted in each fold, a batch and the pieces together stay within the budget.
std::uint64_t fold_state_bytes(
    RawPermMode mode, std::uint64_t n, std::uint64_t p, const FoldRows& folds, bool weighted) {
  std::uint64_t smallest = n;
  for (const auto& fold : folds) smallest = std::min<std::uint64_t>(smallest, fold.size());
  const std::uint64_t n_tr_max = n - smallest, rp = round_up8(p);
  std::uint64_t bytes = cv_fold_bytes(n, folds, p);
  if (weighted) bytes = sat_add(bytes, sat_mul(8, sat_mul(p, round_up8(n_tr_max))));
  if (mode == RawPermMode::MultiK) bytes = sat_add(bytes, cv_fold_bytes(n, folds, n_tr_max));
  if (mode == RawPermMode::Gram) bytes = sat_add(bytes, sat_mul(8, sat_mul(p, rp)));
  if (keeps_pieces(mode, n, p, folds.size(), weighted))
    bytes = sat_add(bytes, sat_mul(8, piece_elements(p, folds.size())));
  return bytes;
}

// A fold's columns run one at a time each (the explicit path) or in chunks of 16.
std::uint64_t column_units(RawPermMode mode, std::uint64_t cols) {
  return mode == RawPermMode::Explicit ? cols : detail::column_chunks(cols);
}

// Bytes of one unit: a column refitted explicitly (its fit and the column itself), or a
// chunk with its columns' vectors of n (of either part) and of p and one explicit refit
// for a column the chunk leaves unresolved. Per column of a chunk: the multi-k fit holds
// its responses, two n x k matrices and 2k stored vectors; the dual path ys, K ys, K^2 ys,
// the cross-kernel's product and the predictions; the Gram path the column, its fitted
// and held-out responses and predictions, and k + 5 vectors of p.
std::uint64_t column_unit_bytes(RawPermMode mode,
                                std::uint64_t n,
                                std::uint64_t p,
                                std::uint64_t k) {
  const std::uint64_t rn = round_up8(n), rp = round_up8(p);
  const std::uint64_t refit = sat_add(refit_bytes(p, k, n), sat_mul(8, rn));
  std::uint64_t per_column = 0;
  switch (mode) {
    case RawPermMode::Explicit:
      return refit;
    case RawPermMode::MultiK:
      per_column = sat_mul(8, sat_mul(sat_add(sat_mul(4, k), 4), rn));
      break;
    case RawPermMode::Dual:
      per_column = sat_mul(8, sat_mul(6, rn));
      break;
    case RawPermMode::Gram:
      per_column = sat_mul(8, sat_add(sat_mul(3, rn), sat_mul(sat_add(k, 5), rp)));
      break;
  }
  return sat_add(sat_mul(detail::kColumnChunk, per_column), refit);
}

// What every fold and column task of one call reads.
struct RawPermJob {
  RawPermMode mode;
  const MatView& x;
  const ResponseColumns& columns;
  const FoldRows& folds;
  std::uint64_t k;
  std::optional<std::uint64_t> keep;
  const std::optional<VecView>& weights;
  const std::vector<FoldPiece>* pieces = nullptr;  // Gram matrices from the folds' pieces
  std::uint64_t width = 1;  // a fold's columns (or chunks of them) run this many at a time
};

// One fold's response-free part, read by all of its column tasks.
struct RawPermFold {
  RowSplit rows;                  // first: the training rows; rest: the held-out rows
  std::optional<Vec> w_train;     // unit-mean training weights; none when unweighted or flat
  std::optional<Vec> row_factor;  // fit_row_scale(w_train), present with w_train
  Mat x_fit;              // training rows standardised with w_train, row i times row_factor[i]
  Mat x_test;             // held-out rows on the training means and scales, not row-scaled
  double fit_norm = 0.0;  // Frobenius norm of x_fit
  std::optional<MultiKFoldState> multi_k;
  std::optional<GramP> gram;  // borrows x_fit
};

// Columns first .. first + count - 1, side by side.
Mat chunk_columns(const ResponseColumns& columns, std::uint64_t first, std::uint64_t count) {
  const std::uint64_t n = columns.rows();
  Mat out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(count));
  for (std::uint64_t j = 0; j < count; ++j)
    columns.write(first + j, std::span<double>(out.col(static_cast<Eigen::Index>(j)).data(), n));
  return out;
}

Vec fitted_response(const RawPermFold& fold, const Vec& ys) {
  if (!fold.row_factor) return ys;
  return (ys.array() * fold.row_factor->array()).matrix();
}

// The explicit refit of one column.
FoldSlot raw_perm_column_x(const RawPermJob& job, const RawPermFold& fold, const VecView& column) {
  const FoldResponses r = raw_perm_fold_responses(column, fold.rows, fold.w_train);
  const MatView x_fit = MatView::of(fold.x_fit);
  if (auto st = check_fit_args(x_fit.cols, VecView::of(r.ys), job.k, job.keep); !st)
    return FoldSlot::error(st.error());
  const Vec ys_fit = fitted_response(fold, r.ys);
  const NipalsFit fit = pls1_nipals_x(
      x_fit, VecView::of(ys_fit), job.k, job.keep, /*sequential=*/true, fold.fit_norm);
  const Vec pred = matvec(MatView::of(fold.x_test), VecView::of(fit.coef), Par::Sequential);
  return FoldSlot::value(held_out_sums(VecView::of(pred), VecView::of(r.y_test)));
}

// A chunk of columns on the Gram form: X'y of all of them in one pass over x_fit, then
// their Gram-form fits component by component, each component's products with G taken
// together; a fit the Gram form cannot settle is refitted explicitly from the start.
std::vector<FoldSlot> raw_perm_gram_chunk(const RawPermJob& job,
                                          const RawPermFold& fold,
                                          std::uint64_t first,
                                          std::uint64_t count) {
  const Mat columns = chunk_columns(job.columns, first, count);
  std::vector<Vec> y_test(count);
  Mat ys_fit(fold.x_fit.rows(), static_cast<Eigen::Index>(count));
  for (std::uint64_t j = 0; j < count; ++j) {
    const FoldResponses r = raw_perm_fold_responses(column_of(columns, j), fold.rows, fold.w_train);
    ys_fit.col(static_cast<Eigen::Index>(j)) = fitted_response(fold, r.ys);
    y_test[j] = r.y_test;
  }
  const Mat cross = detail::chunk_product(transposed(MatView::of(fold.x_fit)), ys_fit);
  std::vector<detail::GramFitSteps> fits;
  fits.reserve(count);
  for (std::uint64_t j = 0; j < count; ++j) {
    fits.emplace_back(*fold.gram,
                      cross.col(static_cast<Eigen::Index>(j)),
                      stable_norm(column_of(ys_fit, j)),
                      job.k,
                      job.keep);
  }
  const Eigen::Index p = fold.x_fit.cols();
  Mat directions(p, static_cast<Eigen::Index>(count));
  std::vector<std::uint64_t> active;
  for (;;) {
    active.clear();
    for (std::uint64_t j = 0; j < count; ++j) {
      if (const Vec* r = fits[j].direction()) {
        directions.col(static_cast<Eigen::Index>(active.size())) = *r;
        active.push_back(j);
      }
    }
    if (active.empty()) break;
    const Mat products =
        detail::chunk_product(MatView::of(fold.gram->gram),
                              directions.leftCols(static_cast<Eigen::Index>(active.size())));
    for (std::size_t a = 0; a < active.size(); ++a)
      fits[active[a]].advance(products.col(static_cast<Eigen::Index>(a)));
  }

  Mat coefs = Mat::Zero(p, static_cast<Eigen::Index>(count));
  std::vector<std::uint8_t> settled(count, 0);
  for (std::uint64_t j = 0; j < count; ++j) {
    if (auto fit = fits[j].finish()) {
      coefs.col(static_cast<Eigen::Index>(j)) = fit->coef;
      settled[j] = 1;
    }
  }
  const Mat pred = detail::chunk_product(MatView::of(fold.x_test), coefs);
  std::vector<FoldSlot> out;
  out.reserve(count);
  for (std::uint64_t j = 0; j < count; ++j) {
    if (settled[j]) {
      out.push_back(FoldSlot::value(held_out_sums(column_of(pred, j), VecView::of(y_test[j]))));
    } else {
      out.push_back(raw_perm_column_x(job, fold, column_of(columns, j)));
    }
  }
  return out;
}

// A chunk of columns by the multi-k fit, which fits them side by side; a column it leaves
// unresolved is refitted explicitly.
std::vector<FoldSlot> raw_perm_multi_k_chunk(const RawPermJob& job,
                                             const RawPermFold& fold,
                                             std::uint64_t first,
                                             std::uint64_t count) {
  const Mat columns = chunk_columns(job.columns, first, count);
  const auto sums =
      multi_k_fold_errors_batch(fold.rows, *fold.multi_k, MatView::of(columns), job.k);
  std::vector<FoldSlot> out;
  out.reserve(count);
  for (std::uint64_t j = 0; j < count; ++j) {
    if (sums[j]) {
      out.push_back(FoldSlot::value(*sums[j]));
    } else {
      out.push_back(raw_perm_column_x(job, fold, column_of(columns, j)));
    }
  }
  return out;
}

FoldSlotRow raw_perm_fold_row(const RawPermJob& job, const RawPermFold& fold) {
  const std::uint64_t cols = job.columns.count();
  switch (job.mode) {
    case RawPermMode::MultiK:
      return detail::collect_column_chunks(
          cols, job.width, [&](std::uint64_t first, std::uint64_t count) {
            return raw_perm_multi_k_chunk(job, fold, first, count);
          });
    case RawPermMode::Gram:
      return detail::collect_column_chunks(
          cols, job.width, [&](std::uint64_t first, std::uint64_t count) {
            return raw_perm_gram_chunk(job, fold, first, count);
          });
    default:
      return map_in_batches(cols, job.width, [&](std::uint64_t b) {
        const Vec column = job.columns.column(b);
        return raw_perm_column_x(job, fold, VecView::of(column));
      });
  }
}

// The Gram form of a fold's fit matrix, as gram_p_new builds it but with X'X from the
// folds' pieces when given, else from the symmetric product (half the work of the general
// one), and with sequential fits: the fold's columns already run in parallel.
GramP fold_gram(const RawPermJob& job,
                std::uint64_t f,
                const MatView& x_fit,
                double fit_norm,
                const Standardized& train) {
  GramP gp;
  gp.x = x_fit;
  gp.gram = job.pieces ? gram_from_pieces(*job.pieces, f, train.mean, train.scale)
                       : gram_of_rows(transposed(x_fit), Par::Parallel);
  gp.x_norm = fit_norm;
  gp.lambda_bound = power_bound(MatView::of(gp.gram), fit_norm);
  gp.sequential = true;
  return gp;
}

FoldSlotRow failed_fold(CoreError e) { return FoldSlotRow{FoldSlot::error(std::move(e))}; }

FoldSlotRow raw_perm_fold_task(const RawPermJob& job, std::uint64_t f) {
  RawPermFold fold;
  fold.rows.first = fold_training_rows(job.folds, f);
  fold.rows.rest = job.folds[f];
  if (job.weights) {
    // A row of weight 0 takes no part in the fold: not in its fit, not in its held-out sums.
    // Without an observation on either side there is nothing to fit or to predict: the fold
    // adds nothing to the pooled sums.
    if (!detail::observed_split(fold.rows, job.weights))
      return FoldSlotRow(job.columns.count(), FoldSlot::value(FoldSums{}));
    fold.w_train = fold_weights(fold.rows, *job.weights).w_train;
  }

  Standardized train =
      standardize_rows_weighted(job.x, fold.rows.first, view_of(fold.w_train), std::nullopt);
  if (!train.xs.allFinite()) return failed_fold(CoreError::NonFiniteInput{});
  fold.x_test = standardize_rows(
      job.x, fold.rows.rest, VecView::of(train.mean), VecView::of(train.scale), std::nullopt);
  if (!fold.x_test.allFinite()) return failed_fold(CoreError::NonFiniteInput{});
  fold.x_fit = std::move(train.xs);
  if (fold.w_train) {
    fold.row_factor = fit_row_scale(VecView::of(*fold.w_train));
    fold.x_fit = fold.row_factor->asDiagonal() * fold.x_fit;
  }
  const MatView x_fit = MatView::of(fold.x_fit);
  fold.fit_norm = stable_norm(x_fit);
  if (job.mode == RawPermMode::MultiK)
    fold.multi_k = multi_k_fold_state(x_fit, MatView::of(fold.x_test), Par::Parallel);
  if (job.mode == RawPermMode::Gram) fold.gram = fold_gram(job, f, x_fit, fold.fit_norm, train);

  return raw_perm_fold_row(job, fold);
}

}  // namespace

std::uint64_t raw_perm_fold_bytes(RawPermMode mode,
                                  std::uint64_t n,
                                  std::uint64_t p,
                                  const FoldRows& folds,
                                  std::uint64_t cols,
                                  std::uint64_t k,
                                  bool weighted) {
  return sat_add(fold_state_bytes(mode, n, p, folds, weighted),
                 raw_perm_columns_bytes(mode, n, p, cols, k, available_threads()));
}

std::uint64_t raw_perm_columns_bytes(RawPermMode mode,
                                     std::uint64_t n,
                                     std::uint64_t p,
                                     std::uint64_t cols,
                                     std::uint64_t k,
                                     std::uint64_t threads) {
  return sat_mul(std::min(threads, column_units(mode, cols)), column_unit_bytes(mode, n, p, k));
}

std::uint64_t raw_perm_column_width(RawPermMode mode,
                                    std::uint64_t n,
                                    std::uint64_t p,
                                    std::uint64_t cols,
                                    std::uint64_t k,
                                    std::uint64_t held) {
  return batch_size_beside(
      column_units(mode, cols), column_unit_bytes(mode, n, p, k), held, available_threads());
}

std::vector<std::uint64_t> fold_training_rows(const FoldRows& folds, std::uint64_t f) {
  if (f >= folds.size())
    panic("fold_training_rows: fold " + std::to_string(f) + " of " + std::to_string(folds.size()));
  std::vector<std::uint64_t> rows;
  for (std::size_t g = 0; g < folds.size(); ++g)
    if (g != f) rows.insert(rows.end(), folds[g].begin(), folds[g].end());
  return rows;
}

FoldResponses raw_perm_fold_responses(const VecView& column,
                                      const RowSplit& rows,
                                      const std::optional<Vec>& w_train) {
  const Vec y_train = select_entries(column, rows.first);
  Standardized1 s = standardize1_weighted(VecView::of(y_train), view_of(w_train));
  FoldResponses out;
  out.ys = std::move(s.ys);
  out.mean = s.mean;
  out.scale = s.scale;
  out.y_test.resize(static_cast<Eigen::Index>(rows.rest.size()));
  for (std::size_t i = 0; i < rows.rest.size(); ++i)
    out.y_test[static_cast<Eigen::Index>(i)] = (column[rows.rest[i]] - s.mean) / s.scale;
  return out;
}

FoldSums held_out_sums(const VecView& pred, const VecView& y_test) {
  const std::size_t m = y_test.len;
  if (pred.len != m)
    panic("held_out_sums: " + std::to_string(pred.len) + " predictions for " + std::to_string(m) +
          " held-out rows");
  if (m == 0) return {};
  double total = -0.0;
  for (std::size_t i = 0; i < m; ++i) total = total + y_test[i];
  const double g = total / static_cast<double>(m);
  FoldSums out{-0.0, -0.0};
  for (std::size_t i = 0; i < m; ++i) {
    const double e = pred[i] - y_test[i], d = y_test[i] - g;
    out.sse = out.sse + e * e;
    out.sst = out.sst + d * d;
  }
  return out;
}

std::vector<FoldSlotRow> raw_perm_fold_table(RawPermMode mode,
                                             const MatView& x,
                                             const ResponseColumns& columns,
                                             const FoldRows& folds,
                                             std::uint64_t k,
                                             std::optional<std::uint64_t> keep,
                                             const std::optional<VecView>& weights) {
  if (columns.rows() != x.rows)
    panic("raw_perm: response columns of " + std::to_string(columns.rows()) + " rows for X of " +
          std::to_string(x.rows));
  if (mode == RawPermMode::Dual) {
    if (k != 1 || keep || weights)
      panic("raw_perm: the dual path fits one dense, unweighted component");
    return dual_perm_fold_sums(x, columns, folds);
  }
  RawPermJob job{mode, x, columns, folds, k, keep, weights};
  std::vector<FoldPiece> pieces;
  if (keeps_pieces(mode, x.rows, x.cols, folds.size(), weights.has_value())) {
    std::uint64_t largest = 0;
    for (const auto& fold : folds) largest = std::max<std::uint64_t>(largest, fold.size());
    const std::uint64_t bytes =
        sat_mul(8, sat_mul(x.cols, sat_add(round_up8(largest), round_up8(x.cols))));
    pieces = map_in_budget(
        folds.size(), bytes, [&](std::uint64_t g) { return fold_piece(x, folds[g]); });
    job.pieces = &pieces;
  }
  const std::uint64_t fold_bytes = raw_perm_fold_bytes(
      mode, x.rows, x.cols, folds, columns.count(), k, weights.has_value());
  // A fold that runs alone because it exceeds the budget runs as many of its columns at a
  // time as fit beside its own state; otherwise all of them.
  job.width = raw_perm_column_width(
      mode, x.rows, x.cols, columns.count(), k,
      fold_state_bytes(mode, x.rows, x.cols, folds, weights.has_value()));
  return map_in_budget(folds.size(), fold_bytes, [&](std::uint64_t f) {
    return raw_perm_fold_task(job, f);
  });
}

}  // namespace vexlor::core
