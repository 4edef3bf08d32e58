// Measures every certify-or-defer fast path against the explicit route it stands in for, on
// the same inputs, over ordinary and ill-conditioned designs. For each path and design it
// prints the values accepted (not deferred, where the path shows it), the worst
// |fast - explicit| over the accepted values, and the same over the values whose explicit
// route is itself accurate: within 1e-10 of the explicit route run on the design without its
// offsets (the statistics do not move under a shift of y or of a column of X, so that run is
// the reference).
//
//   cert_paths [SEEDS] [PATH]
//
// SEEDS (default 4) data sets per design; PATH limits the run to the paths whose name starts
// with it. Paths whose name ends in " w" run with observation weights. Exits 1 when any accepted value of an accurate explicit route is off by more than
// 1e-9.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dual_route/pls3_dual.hpp"
#include "pls3_signal_test/pls3_split_stats.hpp"
#include "signal_test/split_k1.hpp"
#include "signal_test/split_perm.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/gram.hpp"
#include "vexlor/core/multi_k.hpp"
#include "vexlor/core/perm_null.hpp"
#include "vexlor/core/permutation_table.hpp"
#include "vexlor/core/raw_perm.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

using namespace vexlor::core;

namespace {

constexpr double kAgree = 1e-9;      // the standard every accepted value must meet
constexpr double kAccurate = 1e-10;  // an explicit route this close to its reference is accurate
constexpr std::uint64_t kPerms = 24;

struct Design {
  std::string name;
  std::size_t n, p, q;  // q: response columns (two-block paths only)
  double y_offset;      // times the spread of y
  double x_offset;      // times the scale of each column of X
  double collinear;     // > 0: column 2j+1 is column 2j plus this much noise
  std::size_t rank = 0;  // > 0: X of this rank plus noise of size `collinear`
};

// X, y (n x q) and the same data without offsets: the offsets are exact multiples of powers
// of two of the data's scale, so x - offset is the data before the shift, bit for bit.
struct Data {
  Mat x, y, x0, y0;
  std::optional<Vec> w;  // observation weights of the weighted variants
  std::optional<VecView> wv() const { return w ? std::optional(VecView::of(*w)) : std::nullopt; }
};

Vec weights(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.3, 2.0);
  Vec w(static_cast<Eigen::Index>(n));
  for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = u(gen);
  return w;
}

Data make_data(const Design& d, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  const auto n = static_cast<Eigen::Index>(d.n), p = static_cast<Eigen::Index>(d.p);
  Data out;
  out.x0.resize(n, p);
  for (Eigen::Index j = 0; j < p; ++j) {
    const double scale = std::ldexp(1.0, static_cast<int>(j % 7) - 3);
    for (Eigen::Index i = 0; i < n; ++i) out.x0(i, j) = scale * normal(gen);
  }
  if (d.rank > 0) {
    const auto r = static_cast<Eigen::Index>(d.rank);
    Mat a(n, r), b(r, p);
    for (Eigen::Index j = 0; j < r; ++j)
      for (Eigen::Index i = 0; i < n; ++i) a(i, j) = normal(gen);
    for (Eigen::Index j = 0; j < p; ++j)
      for (Eigen::Index i = 0; i < r; ++i) b(i, j) = normal(gen);
    out.x0 = a * b;
    for (Eigen::Index j = 0; j < p; ++j)
      for (Eigen::Index i = 0; i < n; ++i) out.x0(i, j) += d.collinear * normal(gen);
  } else if (d.collinear > 0) {
    for (Eigen::Index j = 1; j < p; j += 2)
      for (Eigen::Index i = 0; i < n; ++i) out.x0(i, j) = out.x0(i, j - 1) + d.collinear * normal(gen);
  }
  out.y0.resize(n, static_cast<Eigen::Index>(d.q));
  for (Eigen::Index c = 0; c < out.y0.cols(); ++c)
    for (Eigen::Index i = 0; i < n; ++i) {
      double s = 0.0;
      for (Eigen::Index j = c; j < std::min<Eigen::Index>(p, c + 3); ++j) s += out.x0(i, j);
      out.y0(i, c) = 0.3 * s + normal(gen);
    }
  out.x = out.x0;
  out.y = out.y0;
  // Offsets well above the data: adding and subtracting them is then exact only when the
  // data are rounded to the offset's grid first, so round x0 and y0 onto it.
  auto shift = [](Mat& m, Mat& m0, double rel) {
    if (rel == 0) return;
    for (Eigen::Index j = 0; j < m.cols(); ++j) {
      const double spread = std::sqrt(m0.col(j).squaredNorm() / double(m0.rows()));
      const double off = std::ldexp(1.0, std::ilogb(rel * spread));
      for (Eigen::Index i = 0; i < m.rows(); ++i) {
        m(i, j) = off + m0(i, j);
        m0(i, j) = m(i, j) - off;
      }
    }
  };
  shift(out.x, out.x0, d.x_offset);
  shift(out.y, out.y0, d.y_offset);
  return out;
}

// Columns 0..kPerms of a response: y, then y under kPerms seeded permutations.
Mat perm_columns(const VecView& y, std::uint64_t seed) {
  const std::size_t n = y.len;
  Mat out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(kPerms + 1));
  ChaCha8Stream s = stream_from_u64(seed);
  for (std::size_t i = 0; i < n; ++i) out(static_cast<Eigen::Index>(i), 0) = y[i];
  for (std::uint64_t b = 1; b <= kPerms; ++b) {
    const auto perm = random_permutation(n, s);
    for (std::size_t i = 0; i < n; ++i)
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(b)) = y[perm[i]];
  }
  return out;
}

struct Tally {
  std::uint64_t values = 0, accepted = 0, accurate = 0, bad = 0;
  double worst = 0.0, worst_accurate = 0.0;
  // One value: fast (nullopt when deferred), explicit, reference.
  void add(std::optional<double> fast, double expl, double ref) {
    ++values;
    if (!fast) return;
    ++accepted;
    const double e = std::fabs(*fast - expl);
    const double err = std::isnan(e) ? INFINITY : e;
    worst = std::max(worst, err);
    if (std::fabs(expl - ref) <= kAccurate) {
      ++accurate;
      worst_accurate = std::max(worst_accurate, err);
      if (err > kAgree) ++bad;
    }
  }
};

using PathFn = std::function<void(const Data&, std::uint64_t, Tally&)>;

// --- split paths: one row of slots per split --------------------------------------------

Mat prescaled(const Mat& y) {
  const double d = response_prescale(VecView::contiguous(y.data(), static_cast<std::size_t>(y.rows())));
  return y * d;
}

// The explicit correlations of every column of r on one split.
std::vector<double> explicit_row(const Mat& x, const Mat& r, const RowSplit& split, std::uint64_t k,
                                 const std::optional<VecView>& w) {
  const FoldData fold = prepare_fold(MatView::of(x), split, w);
  std::vector<double> out;
  for (Eigen::Index c = 0; c < r.cols(); ++c)
    out.push_back(fold_holdout_corr(fold, split, ResponseAccessor::column(r, static_cast<std::size_t>(c)), k,
                                    std::nullopt));
  return out;
}

template <class Fast>
void split_path(const Data& d, std::uint64_t seed, std::uint64_t k, Tally& t, Fast&& fast) {
  const std::size_t n = static_cast<std::size_t>(d.x.rows());
  const Mat r = prescaled(perm_columns(VecView::contiguous(d.y.data(), n), seed));
  const Mat r0 = prescaled(perm_columns(VecView::contiguous(d.y0.data(), n), seed));
  for (std::uint64_t s = 0; s < 3; ++s) {
    const RowSplit split = random_split_task(seed * 7 + s, n, split_train_size(n, k));
    const std::vector<std::optional<double>> f = fast(d.x, r, split);
    const std::vector<double> e = explicit_row(d.x, r, split, k, d.wv());
    const std::vector<double> e0 = explicit_row(d.x0, r0, split, k, d.wv());
    for (std::size_t c = 0; c < f.size(); ++c) t.add(f[c], e[c], e0[c]);
  }
}

void split_k1_path(bool kernel, const Data& d, std::uint64_t seed, Tally& t) {
  split_path(d, seed, 1, t, [&](const Mat& x, const Mat& r, const RowSplit& split) {
    return split_k1_replicate(MatView::of(x), MatView::of(r), split, d.wv(), kernel);
  });
}

void split_multi_k_path(std::uint64_t k, const Data& d, std::uint64_t seed, Tally& t) {
  split_path(d, seed, k, t, [&](const Mat& x, const Mat& r, const RowSplit& split) {
    const FoldData fold = prepare_fold(MatView::of(x), split, std::nullopt);
    const MultiKFoldState state =
        multi_k_fold_state(MatView::of(fold.x_train), MatView::of(fold.x_test), Par::Sequential);
    return multi_k_holdout_correlations(
        state, split, static_cast<std::uint64_t>(r.cols()),
        [&](std::uint64_t c, std::uint64_t i) {
          return r(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c));
        },
        k);
  });
}

void split_gram_path(std::uint64_t k, const Data& d, std::uint64_t seed, Tally& t) {
  split_path(d, seed, k, t, [&](const Mat& x, const Mat& r, const RowSplit& split) {
    const FoldData fold = prepare_fold(MatView::of(x), split, d.wv());
    const GramPFitState gram =
        gram_p_fit_state(MatView::of(fold.x_train), MatView::of(fold.x_test), Par::Sequential);
    std::vector<Vec> cols;
    for (Eigen::Index c = 0; c < r.cols(); ++c) cols.push_back(r.col(c));
    return detail::gram_holdout_correlations(gram, fold, split, cols, k, std::nullopt);
  });
}

// --- permutation null: every coefficient of every permutation ----------------------------

// As the registry function runs it: standardised (weighted) data, the rows of X scaled by the
// fit's row scale when weighted.
Mat perm_null_table(PermNullRoute route, const Mat& x, const Mat& y, const std::optional<VecView>& w,
                    std::uint64_t k, std::uint64_t seed) {
  const std::size_t n = static_cast<std::size_t>(x.rows()), p = static_cast<std::size_t>(x.cols());
  Mat xs = standardize_weighted(MatView::of(x), w).xs;
  const Vec ys = standardize1_weighted(VecView::contiguous(y.data(), n), w).ys;
  std::optional<Vec> row_scale;
  if (w) {
    row_scale = fit_row_scale(*w);
    for (Eigen::Index i = 0; i < xs.rows(); ++i) xs.row(i) *= (*row_scale)[i];
  }
  ChaCha8Stream stream = stream_from_u64(seed);
  const PermNullOutcome o =
      perm_null_statistics(route, MatView::of(xs), VecView::of(ys), k, view_of(row_scale),
                           Vec::Zero(static_cast<Eigen::Index>(p)), double(n), 100, true, seed, stream);
  return *o.perm_table;
}

void perm_null_path(PermNullRoute route, std::uint64_t k, const Data& d, std::uint64_t seed, Tally& t) {
  const Mat f = perm_null_table(route, d.x, d.y, d.wv(), k, seed);
  const Mat e = perm_null_table(PermNullRoute::Explicit, d.x, d.y, d.wv(), k, seed);
  const Mat e0 = perm_null_table(PermNullRoute::Explicit, d.x0, d.y0, d.wv(), k, seed);
  for (Eigen::Index b = 0; b < f.cols(); ++b)
    for (Eigen::Index j = 0; j < f.rows(); ++j) t.add(f(j, b), e(j, b), e0(j, b));
}

// --- raw_perm: the pooled R² of every response column ------------------------------------

std::vector<double> raw_perm_r2(RawPermMode mode, const Mat& x, const Mat& y,
                                const std::optional<VecView>& w, std::uint64_t k, std::uint64_t seed) {
  const std::size_t n = static_cast<std::size_t>(x.rows());
  const std::uint64_t n_folds = 5;
  ChaCha8Stream s = stream_from_u64(seed);
  const std::vector<std::uint64_t> order = random_permutation(n, s);
  FoldRows folds(n_folds);
  for (std::size_t i = 0; i < n; ++i) folds[i % n_folds].push_back(order[i]);
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t b = 0; b < kPerms; ++b) seeds.push_back(seed * 1000 + b);
  const ResponseColumns columns = ResponseColumns::permuted(VecView::contiguous(y.data(), n), seeds);
  const auto rows = raw_perm_fold_table(mode, MatView::of(x), columns, folds, k, std::nullopt, w);
  std::vector<double> sse(kPerms + 1, 0.0), sst(kPerms + 1, 0.0);
  for (const FoldSlotRow& row : rows)
    for (std::size_t c = 0; c < row.size() && c <= kPerms; ++c) {
      if (!row[c].is_value()) {
        sse[c] = NAN;
        continue;
      }
      sse[c] += row[c].value().sse;
      sst[c] += row[c].value().sst;
    }
  std::vector<double> r2;
  for (std::size_t c = 0; c <= kPerms; ++c) r2.push_back(1.0 - sse[c] / sst[c]);
  return r2;
}

void raw_perm_path(RawPermMode mode, std::uint64_t k, const Data& d, std::uint64_t seed, Tally& t) {
  const auto f = raw_perm_r2(mode, d.x, d.y, d.wv(), k, seed);
  const auto e = raw_perm_r2(RawPermMode::Explicit, d.x, d.y, d.wv(), k, seed);
  const auto e0 = raw_perm_r2(RawPermMode::Explicit, d.x0, d.y0, d.wv(), k, seed);
  for (std::size_t c = 0; c < f.size(); ++c) t.add(f[c], e[c], e0[c]);
}

// --- two-block split_exact: the Fisher z of every column of a split ----------------------

void pls3_dual_path(std::optional<std::uint64_t> keep_y, const Data& d, std::uint64_t seed, Tally& t) {
  const std::size_t n = static_cast<std::size_t>(d.x.rows());
  PermutationTable perms(kPerms, n);
  ChaCha8Stream s = stream_from_u64(seed);
  for (std::uint64_t b = 0; b < kPerms; ++b) perms.set_row(b, random_permutation(n, s));
  std::vector<std::uint64_t> all;
  for (std::uint64_t b = 0; b <= kPerms; ++b) all.push_back(b);
  Pls3SplitOpts opts;
  opts.keep_y = keep_y;
  for (std::uint64_t r = 0; r < 3; ++r) {
    const RowSplit split = random_split_task(seed * 7 + r, n, split_train_size(n, 1));
    const Pls3DualInputs in{MatView::of(d.x), MatView::of(d.y), perms, keep_y, 100, 1e-8};
    const auto f = pls3_dual_split_row(in, split);
    const auto e = pls3_split_columns_direct(MatView::of(d.x), MatView::of(d.y), split, perms, all, opts);
    const auto e0 = pls3_split_columns_direct(MatView::of(d.x0), MatView::of(d.y0), split, perms, all, opts);
    for (std::size_t c = 0; c < f.size(); ++c) t.add(f[c], e[c], e0[c]);
  }
}

struct Path {
  std::string name;
  bool two_block;
  PathFn run;
  bool weighted = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n_seeds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
  const std::string only = argc > 2 ? argv[2] : "";

  const std::vector<Design> designs = {
      {"ordinary 60x40", 60, 40, 1, 0, 0, 0},
      {"ordinary 200x1000", 200, 1000, 1, 0, 0, 0},
      {"p>>n 30x600", 30, 600, 1, 0, 0, 0},
      {"y+10 60x40", 60, 40, 1, 10, 0, 0},
      {"y+1e3 200x1000", 200, 1000, 1, 1e3, 0, 0},
      {"y+1e5 200x1000", 200, 1000, 1, 1e5, 0, 0},
      {"y+1e6 60x40", 60, 40, 1, 1e6, 0, 0},
      {"y+1e7 30x600", 30, 600, 1, 1e7, 0, 0},
      {"y+1e9 60x40", 60, 40, 1, 1e9, 0, 0},
      {"y+4.7e9 14x72", 14, 72, 1, 4.7e9, 0, 0},
      {"X+1e4 y+1e9 200x50", 200, 50, 1, 1e9, 1e4, 0},
      {"X+1e6 60x40", 60, 40, 1, 0, 1e6, 0},
      {"X+1e9 60x40", 60, 40, 1, 0, 1e9, 0},
      {"collinear 1e-7 60x40", 60, 40, 1, 0, 0, 1e-7},
      {"collinear y+1e6 60x40", 60, 40, 1, 1e6, 0, 1e-7},
      {"p>>n X+1e6 y+1e9 30x600", 30, 600, 1, 1e9, 1e6, 0},
      {"rank 1 + 1e-6 60x40", 60, 40, 1, 0, 0, 1e-6, 1},
      {"rank 2 + 1e-9 60x40", 60, 40, 1, 0, 0, 1e-9, 2},
      {"rank 2 + 1e-12 y+1e6 60x40", 60, 40, 1, 1e6, 0, 1e-12, 2},
      {"rank 2 + 1e-9 p>>n 30x600", 30, 600, 1, 0, 0, 1e-9, 2},
  };
  const std::vector<Path> paths = {
      {"split_k1 products", false, [](auto& x, auto s, auto& t) { split_k1_path(false, x, s, t); }},
      {"split_k1 kernel", false, [](auto& x, auto s, auto& t) { split_k1_path(true, x, s, t); }},
      {"split multi-k k=2", false, [](auto& x, auto s, auto& t) { split_multi_k_path(2, x, s, t); }},
      {"split gram k=2", false, [](auto& x, auto s, auto& t) { split_gram_path(2, x, s, t); }},
      {"split gram k=3", false, [](auto& x, auto s, auto& t) { split_gram_path(3, x, s, t); }},
      {"perm_null dual k=1", false,
       [](auto& x, auto s, auto& t) { perm_null_path(PermNullRoute::Dual, 1, x, s, t); }},
      {"perm_null dual k=2", false,
       [](auto& x, auto s, auto& t) { perm_null_path(PermNullRoute::Dual, 2, x, s, t); }},
      {"perm_null gram k=2", false,
       [](auto& x, auto s, auto& t) { perm_null_path(PermNullRoute::Gram, 2, x, s, t); }},
      {"perm_null gram k=3", false,
       [](auto& x, auto s, auto& t) { perm_null_path(PermNullRoute::Gram, 3, x, s, t); }},
      {"raw_perm dual k=1", false,
       [](auto& x, auto s, auto& t) { raw_perm_path(RawPermMode::Dual, 1, x, s, t); }},
      {"raw_perm multi-k k=2", false,
       [](auto& x, auto s, auto& t) { raw_perm_path(RawPermMode::MultiK, 2, x, s, t); }},
      {"raw_perm gram k=1", false,
       [](auto& x, auto s, auto& t) { raw_perm_path(RawPermMode::Gram, 1, x, s, t); }},
      {"raw_perm gram k=2", false,
       [](auto& x, auto s, auto& t) { raw_perm_path(RawPermMode::Gram, 2, x, s, t); }},
      {"two-block dual", true, [](auto& x, auto s, auto& t) { pls3_dual_path(std::nullopt, x, s, t); }},
      {"two-block dual keep_y", true, [](auto& x, auto s, auto& t) { pls3_dual_path(2, x, s, t); }},
      {"split_k1 products w", false, [](auto& x, auto s, auto& t) { split_k1_path(false, x, s, t); },
       true},
      {"split_k1 kernel w", false, [](auto& x, auto s, auto& t) { split_k1_path(true, x, s, t); }, true},
      {"split gram k=2 w", false, [](auto& x, auto s, auto& t) { split_gram_path(2, x, s, t); }, true},
      {"perm_null gram k=2 w", false,
       [](auto& x, auto s, auto& t) { perm_null_path(PermNullRoute::Gram, 2, x, s, t); }, true},
      {"raw_perm gram k=2 w", false,
       [](auto& x, auto s, auto& t) { raw_perm_path(RawPermMode::Gram, 2, x, s, t); }, true},
  };

  std::printf("%-22s %-26s %7s %8s %8s %11s %11s %5s\n", "path", "design", "values", "accepted",
              "accurate", "worst", "worst acc.", "bad");
  std::uint64_t bad = 0;
  for (const Path& path : paths) {
    if (path.name.rfind(only, 0) != 0) continue;
    Tally all;
    for (Design d : designs) {
      if (path.two_block) d.q = 3;
      Tally t;
      for (std::uint64_t s = 1; s <= n_seeds; ++s) {
        Data data = make_data(d, 1000 * s + d.n + d.p);
        if (path.weighted) data.w = weights(d.n, s);
        path.run(data, s, t);
      }
      std::printf("%-22s %-26s %7llu %8llu %8llu %11.3g %11.3g %5llu\n", path.name.c_str(), d.name.c_str(),
                  (unsigned long long)t.values, (unsigned long long)t.accepted,
                  (unsigned long long)t.accurate, t.worst, t.worst_accurate, (unsigned long long)t.bad);
      std::fflush(stdout);
      bad += t.bad;
    }
  }
  std::printf("%llu accepted values of accurate explicit routes off by more than %g\n",
              (unsigned long long)bad, kAgree);
  return bad == 0 ? 0 : 1;
}
