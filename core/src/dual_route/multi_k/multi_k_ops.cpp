// The operations of the permutation null, the split routes and the raw_perm
// route on the multi-k fit: one permuted response's coefficients, the
// holdout correlations of many response columns on one split, and the
// held-out sums of one response column on one fold.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "dual_route/multi_k/column_product.hpp"
#include "signal_test/pearson.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/multi_k.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core {
namespace {

// Predictions whose spread is below this fraction of their size carry no
// usable correlation at the dual route's precision.
constexpr double kRelativeSpread = 0.001;

// The correlation of one resolved column's held-out predictions with its raw
// held-out responses, or nothing when the predictions are constant.
std::optional<double> holdout_corr(const Vec& pred, const Vec& yt) {
  const std::size_t n_te = static_cast<std::size_t>(yt.size());
  // With no held-out rows, the correlation is 0 rather than nothing.
  if (n_te == 0) return 0.0;
  const ScaledMoments mp = scaled_moments(n_te, VecView::of(pred));
  const ScaledMoments my = scaled_moments(n_te, VecView::of(yt));
  // Constant held-out responses also give 0. This is checked before the predictions, so such a
  // column is never left unresolved.
  if (detail::numerically_constant(my, n_te)) return 0.0;
  // Predictions are unresolved when they are constant or when their centred spread is under 0.1%
  // of their raw size. For example, a raw root sum of squares of 10 with a centred root of 0.005
  // falls below 0.01.
  if (detail::numerically_constant(mp, n_te) ||
      std::sqrt(mp.centered_sum_sq) < kRelativeSpread * std::sqrt(mp.raw_sum_sq))
    return std::nullopt;
  return detail::centred_correlation(VecView::of(pred), mp, VecView::of(yt), my);
}

// The held-out predictions C A (n_te x fits.size()), A holding the dual coefficients of the
// resolved columns and zeros elsewhere. Panics, naming `caller` and its `part` ("fold",
// "split"), when the cross-Gram C is not n_te x n_tr.
Mat held_out_predictions(const MultiKFoldState& fold, const std::vector<MultiKFit>& fits,
                         std::size_t n_tr, std::size_t n_te, const char* caller,
                         const char* part) {
  // Columns whose kind is Zero or Unresolved keep all-zero coefficients, so their prediction
  // columns are zero and callers must ignore or replace them according to kind.
  Mat A = Mat::Zero(static_cast<Eigen::Index>(n_tr), static_cast<Eigen::Index>(fits.size()));
  for (std::size_t j = 0; j < fits.size(); ++j)
    if (fits[j].kind == MultiKFit::Kind::Ok) A.col(static_cast<Eigen::Index>(j)) = fits[j].alpha;
  if (static_cast<std::size_t>(fold.cross.cols()) != n_tr ||
      static_cast<std::size_t>(fold.cross.rows()) != n_te)
    panic(std::string(caller) + ": the cross-Gram is " + std::to_string(fold.cross.rows()) +
          " x " + std::to_string(fold.cross.cols()) + ", the " + part + " has " +
          std::to_string(n_te) + " held-out and " + std::to_string(n_tr) + " training rows");
  // Each held-out row's prediction is its cross-Gram row times the dual coefficients, an n_te x
  // n_tr by n_tr x fits.size() product.
  return matmul(MatView::of(fold.cross), MatView::of(A), Par::Sequential);
}

}  // namespace

bool multi_k_perm_coefficients(const MultiKState& state, const MatView& x, const VecView& y,
                               std::span<const std::uint64_t> perm, std::uint64_t k,
                               std::span<double> row) {
  const std::vector<std::uint64_t> one(perm.begin(), perm.end());
  // Runs a batch of one. The permutation is copied into a vector because the batch takes a span of
  // vectors, and the return value says whether row was written.
  return multi_k_perm_coefficients_batch(state, x, y, {&one, 1}, k, row).front() != 0;
}

std::vector<std::uint8_t> multi_k_perm_coefficients_batch(
    const MultiKState& state, const MatView& x, const VecView& y,
    std::span<const std::vector<std::uint64_t>> perms, std::uint64_t k, std::span<double> rows) {
  // Every permutation must share the first one's length n, which becomes the training length of
  // the fit. With no permutations, n is 0 and only an empty rows span passes the check.
  const std::size_t m = perms.size(), n = m == 0 ? 0 : perms.front().size(), p = x.cols;
  // rows holds m rows of p coefficients back to back, with row c at offset c p; for m = 3 and p =
  // 4 that is 12 entries.
  if (rows.size() != m * p)
    panic("multi_k_perm_coefficients: " + std::to_string(rows.size()) + " row entries for " +
          std::to_string(m) + " rows of " + std::to_string(p));
  Mat Y(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
  for (std::size_t c = 0; c < m; ++c) {
    if (perms[c].size() != n) panic("multi_k_perm_coefficients: permutations of different lengths");
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t from = perms[c][i];
      if (from >= y.len)
        panic("multi_k_perm_coefficients: permutation index " + std::to_string(from) +
              " past the " + std::to_string(y.len) + " responses");
      // Column c of Y is the response permuted by perms[c], so entry i takes y[perms[c][i]].
      Y(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) = y[static_cast<std::size_t>(from)];
    }
  }
  // All permuted responses are fitted in one call. When n differs from the size of the state's K,
  // every column comes back Unresolved.
  const std::vector<MultiKFit> fits = multi_k_fit(MultiKProblem::of(state), MatView::of(Y), k);

  // Unresolved columns keep written = 0, and their rows are left as the caller passed them.
  std::vector<std::uint8_t> written(m, 0);
  std::vector<std::size_t> ok;
  for (std::size_t c = 0; c < m; ++c) {
    if (fits[c].kind == MultiKFit::Kind::Zero) {
      // An all-zero permuted response gets all-zero coefficients without any product with X.
      std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>(c * p), p, 0.0);
      written[c] = 1;
    } else if (fits[c].kind == MultiKFit::Kind::Ok) {
      ok.push_back(c);
    }
  }
  if (ok.empty()) return written;
  Mat A(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(ok.size()));
  for (std::size_t a = 0; a < ok.size(); ++a) A.col(static_cast<Eigen::Index>(a)) = fits[ok[a]].alpha;
  // The coefficients are X' A, one column per resolved fit. The column product sums each entry
  // independently of its neighbours, so a row's bits do not depend on which other permutations
  // were batched with it.
  const Mat beta = detail::transposed_column_product(x, MatView::of(A));
  for (std::size_t a = 0; a < ok.size(); ++a) {
    const double* src = beta.col(static_cast<Eigen::Index>(a)).data();
    std::copy(src, src + p, rows.begin() + static_cast<std::ptrdiff_t>(ok[a] * p));
    written[ok[a]] = 1;
  }
  return written;
}

std::optional<FoldSums> multi_k_fold_errors(const RowSplit& split, const MultiKFoldState& fold,
                                            const VecView& response, std::uint64_t k) {
  // Wraps the response as a one-column view with rows = len, a row stride equal to its stride, and
  // a column stride of 0.
  const MatView one{response.data, response.len, 1, response.stride, 0};
  return multi_k_fold_errors_batch(split, fold, one, k).front();
}

std::vector<std::optional<FoldSums>> multi_k_fold_errors_batch(const RowSplit& split,
                                                               const MultiKFoldState& fold,
                                                               const MatView& responses,
                                                               std::uint64_t k) {
  const std::size_t m = responses.cols, n_tr = split.first.size(), n_te = split.rest.size();
  const auto mi = static_cast<Eigen::Index>(m);
  Mat Y(static_cast<Eigen::Index>(n_tr), mi);
  std::vector<Vec> y_test(m);
  for (std::size_t j = 0; j < m; ++j) {
    const VecView column{responses.data + static_cast<std::ptrdiff_t>(j) * responses.col_stride,
                         responses.rows, responses.row_stride};
    // Splits the column into training responses ys, which are fitted, and held-out responses
    // y_test, which the sums are compared against.
    FoldResponses r = raw_perm_fold_responses(column, split, std::nullopt);
    Y.col(static_cast<Eigen::Index>(j)) = r.ys;
    y_test[j] = std::move(r.y_test);
  }
  const std::vector<MultiKFit> fits = multi_k_fit(MultiKProblem::of(fold.train), MatView::of(Y), k);
  const Mat P = held_out_predictions(fold, fits, n_tr, n_te, "multi_k_fold_errors", "fold");

  std::vector<std::optional<FoldSums>> out(m);
  const Vec zeros = Vec::Zero(static_cast<Eigen::Index>(n_te));
  for (std::size_t j = 0; j < m; ++j) {
    const VecView yt = VecView::of(y_test[j]);
    switch (fits[j].kind) {
      // An unresolved fit leaves out[j] empty.
      case MultiKFit::Kind::Unresolved:
        break;
      case MultiKFit::Kind::Zero:
        // A Zero fit predicts 0 on every held-out row.
        out[j] = held_out_sums(VecView::of(zeros), yt);
        break;
      case MultiKFit::Kind::Ok:
        out[j] = held_out_sums(
            VecView::contiguous(P.col(static_cast<Eigen::Index>(j)).data(), n_te), yt);
        break;
    }
  }
  return out;
}

std::vector<std::optional<double>> multi_k_holdout_correlations(const MultiKFoldState& fold,
                                                                const RowSplit& split,
                                                                std::uint64_t m,
                                                                const MultiKResponse& response,
                                                                std::uint64_t k) {
  const std::size_t n_tr = split.first.size(), n_te = split.rest.size();
  const auto mi = static_cast<Eigen::Index>(m);
  Mat Y(static_cast<Eigen::Index>(n_tr), mi);
  for (std::uint64_t j = 0; j < m; ++j) {
    Vec y_tr(static_cast<Eigen::Index>(n_tr));
    // Gathers column j's training responses in split.first order, then standardises them with no
    // weights before fitting.
    for (std::size_t i = 0; i < n_tr; ++i) y_tr[static_cast<Eigen::Index>(i)] = response(j, split.first[i]);
    Y.col(static_cast<Eigen::Index>(j)) = standardize1_weighted(VecView::of(y_tr), std::nullopt).ys;
  }
  const std::vector<MultiKFit> fits = multi_k_fit(MultiKProblem::of(fold.train), MatView::of(Y), k);
  const Mat P =
      held_out_predictions(fold, fits, n_tr, n_te, "multi_k_holdout_correlations", "split");

  std::vector<std::optional<double>> out(m);
  // One buffer is reused for the held-out responses of each resolved column.
  Vec yt(static_cast<Eigen::Index>(n_te));
  for (std::uint64_t j = 0; j < m; ++j) {
    switch (fits[j].kind) {
      case MultiKFit::Kind::Unresolved:
        break;
      case MultiKFit::Kind::Zero:
        // A column whose standardised training values are all zero has a correlation of 0 without
        // any prediction.
        out[j] = 0.0;
        break;
      case MultiKFit::Kind::Ok: {
        // The held-out responses are taken raw, not standardised like the training ones.
        for (std::size_t i = 0; i < n_te; ++i) yt[static_cast<Eigen::Index>(i)] = response(j, split.rest[i]);
        out[j] = holdout_corr(P.col(static_cast<Eigen::Index>(j)), yt);
        break;
      }
    }
  }
  return out;
}

std::vector<std::optional<double>> multi_k_holdout_batch(std::uint64_t chunk,
                                                         const MultiKHoldoutBatch& batch) {
  if (batch.fold == nullptr || batch.split == nullptr)
    panic("multi_k_holdout_batch: no fold state or split");
  // Chunk c covers columns [c chunk_size, min((c+1) chunk_size, columns)). With chunk_size 100 and
  // 250 columns, chunk 2 is 200..249 and chunk 3 returns an empty vector. Saturating arithmetic
  // pushes a huge chunk index past the end instead of letting it wrap.
  const std::uint64_t begin = sat_mul(chunk, batch.chunk_size);
  if (begin >= batch.columns) return {};
  const std::uint64_t end = std::min(sat_add(begin, batch.chunk_size), batch.columns);
  std::vector<Vec> columns;
  columns.reserve(static_cast<std::size_t>(end - begin));
  // Each column of the chunk is built once and kept, because the response callback reads its
  // entries repeatedly.
  for (std::uint64_t c = begin; c < end; ++c) columns.push_back(batch.build_column(c));
  const MultiKResponse value = [&](std::uint64_t j, std::uint64_t i) {
    // j is local to the chunk, running from 0 to end - begin - 1 to match the m passed below, and
    // row i must fall inside the built column.
    const Vec& col = columns[static_cast<std::size_t>(j)];
    if (i >= static_cast<std::uint64_t>(col.size()))
      panic("multi_k_holdout_batch: row " + std::to_string(i) + " past a column of " +
            std::to_string(col.size()) + " entries");
    return col[static_cast<Eigen::Index>(i)];
  };
  return multi_k_holdout_correlations(*batch.fold, *batch.split, end - begin, value, batch.k);
}

}  // namespace vexlor::core
