// The bits of a table of seeded core results, compared with the table recorded
// in tests/data/seeded_digests.txt. The same table must come out on every
// platform the core is built for (x86-64 at every kernel level, aarch64,
// Windows) and at every thread limit: a result that moves fails here by name.
//
// To record the table again after a change that moves results on purpose,
// from the source tree (the test then writes the table instead of comparing):
//   cmake --build build/rel --target seeded_digest_test && VEXLOR_WRITE_SEEDED_DIGESTS=$PWD/tests/data/seeded_digests.txt build/rel/seeded_digest_test

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/find_k.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/perm_alpha.hpp"
#include "vexlor/core/perm_null.hpp"
#include "vexlor/core/pls3.hpp"
#include "vexlor/core/pls3_confirmatory.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/rotation_stability.hpp"
#include "vexlor/core/split_gate.hpp"
#include "vexlor/core/varimax.hpp"

namespace vexlor::core {
namespace {

// FNV-1a over the bits of everything a result holds. Every NaN hashes as one
// value: processors disagree on the sign and payload of a NaN they produce.
class Digest {
 public:
  // Each byte is XORed into the state, which is then multiplied by the constant with 64-bit
  // wraparound. Because of that, the order of the bytes matters as much as their values, and
  // swapping two fields moves the digest.
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 0x100000001b3ULL;
  }
  void add(double v) {
    // Any NaN is replaced by one fixed bit pattern before hashing. Every other double, including
    // -0.0 versus +0.0, hashes by its exact bits.
    const std::uint64_t bits = std::isnan(v) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(v);
    bytes(&bits, sizeof bits);
  }
  void add(std::uint64_t v) { bytes(&v, sizeof v); }
  // A bool is widened to a 64-bit 0 or 1, so each flag contributes eight bytes like any count.
  void add(bool v) { add(std::uint64_t{v}); }
  void add(const std::string& s) {
    // The length goes in before the characters, so adjacent strings cannot run together: "ab" then
    // "c" hashes differently from "a" then "bc".
    add(std::uint64_t{s.size()});
    bytes(s.data(), s.size());
  }
  void add(const Mat& m) {
    // The shape goes in first, so a 2 x 3 and a 3 x 2 matrix with the same entries give different
    // digests. Entries are then read through m(i, j) column by column, whatever the storage
    // layout.
    add(std::uint64_t(m.rows()));
    add(std::uint64_t(m.cols()));
    for (Eigen::Index j = 0; j < m.cols(); ++j)
      for (Eigen::Index i = 0; i < m.rows(); ++i) add(m(i, j));
  }
  // A vector hashes exactly as an n x 1 matrix, with a column count of 1 before its entries.
  void add(const Vec& v) { add(Mat(v)); }
  void add(const IntervalSummary& s) {
    add(s.point);
    add(s.lower);
    add(s.upper);
    add(s.sd);
  }
  template <class T>
  void add(const std::optional<T>& v) {
    // The presence flag comes first, so an empty optional and a present one never collide. An
    // empty optional adds nothing more.
    add(v.has_value());
    if (v) add(*v);
  }
  template <class T>
  void add(const std::vector<T>& v) {
    // The element count comes first, for the same reason as the string length. Each element is
    // then hashed by whichever overload fits its type.
    add(std::uint64_t{v.size()});
    for (const auto& x : v) add(x);
  }
  void add(const std::map<std::uint64_t, double>& m) {
    // A std::map iterates in ascending key order, so the same entries always hash in the same
    // sequence.
    for (const auto& [k, v] : m) {
      add(k);
      add(v);
    }
  }
  template <class... T>
  void all(const T&... v) {
    (add(v), ...);
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

template <class T>
std::uint64_t digest_of(const Result<T>& r, const std::function<void(Digest&, const T&)>& fields) {
  Digest d;
  if (!r) {
    d.add(std::string(r.error().code()));
    d.add(r.error().message());
  } else {
    fields(d, *r);
  }
  return d.value();
}

// Data from the project's own stream and exact arithmetic only: the same
// numbers everywhere. Entries are sums of four uniforms (roughly normal).
struct Data {
  Mat x;
  Mat y;  // n x q
  Vec w;  // positive weights of mean near 1, a few zeros
};

Data make_data(std::uint64_t seed, std::size_t n, std::size_t p, std::size_t q) {
  auto s = stream_from_u64(seed);
  // The draw sums four values of next_u32 / 2^32, each in [0, 1), then subtracts 2, giving a value
  // in [-2, 2) centred on 0.
  const auto draw = [&] {
    double v = -2.0;
    for (int i = 0; i < 4; ++i) v += double(s.next_u32()) / 4294967296.0;
    return v;
  };
  Data d{Mat(n, p), Mat(n, q), Vec(n)};
  // Column j is scaled by 1 + j % 4, so the scales cycle through 1, 2, 3, 4; for example, column 5
  // has scale 2.
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t i = 0; i < n; ++i) d.x(i, j) = draw() * double(1 + j % 4);
  // Each response column c mixes three predictor columns plus fresh noise. For c = 0 with p = 14,
  // that is x0 - 0.5 x3 + 0.25 x1 + draw. All draws come from the one stream in a fixed order: x,
  // then y, then weights. Changing any size shifts every later value.
  for (std::size_t c = 0; c < q; ++c)
    for (std::size_t i = 0; i < n; ++i)
      d.y(i, c) = d.x(i, c % p) - 0.5 * d.x(i, (c + 3) % p) + 0.25 * d.x(i, (2 * c + 1) % p) + draw();
  // Rows with i % 17 == 5 (rows 5, 22, 39, ...) get weight 0. The others get 0.25 + (u % 1000) /
  // 500, which lies in [0.25, 2.248].
  for (std::size_t i = 0; i < n; ++i) d.w(i) = i % 17 == 5 ? 0.0 : 0.25 + double(s.next_u32() % 1000) / 500.0;
  return d;
}

void add_model(Digest& d, const Pls1Model& m) {
  // The order of the fields here is the order of the bytes in the digest.
  d.all(m.T, m.P, m.W, m.Q, m.coef, m.beta, m.intercept, m.k_used, m.weights, m.n_eff);
}

void add_outcome(Digest& d, const ConfirmatoryTestOutcome& o) {
  // The ci presence flag is hashed before the interval fields, so outcomes with and without
  // intervals stay distinct.
  d.all(o.n_perm, o.n_splits, o.rho_hat, o.stable_rank, o.test_method, o.pvalue, o.statistic, o.k,
        o.seed, o.n_eff, o.ci.has_value());
  if (o.ci) {
    const auto& c = *o.ci;
    d.all(c.n_boot, c.m, c.beta_sign_z, c.beta_sign_z_signed, c.leverage_ci_lower, c.leverage_ci_upper,
          c.leverage_se, c.beta_ci_lower, c.beta_ci_upper, c.beta_se, c.holdout_corr, c.n_boot_finite,
          c.n_boot_finite_holdout_corr);
  }
}

void add_pls3(Digest& d, const Pls3Model& m) {
  d.all(m.u_saliences, m.v_saliences, m.singular_values, m.x_scores, m.y_scores, m.x_mean, m.x_scale,
        m.y_mean, m.y_scale, m.converged);
}

using Table = std::map<std::string, std::uint64_t>;

Table compute() {
  Table t;
  const Data a = make_data(1, 90, 14, 4);       // ordinary
  const Data wide = make_data(2, 40, 260, 3);   // more columns than rows
  const Data big = make_data(3, 420, 310, 1);   // parallel products in the fit
  const Data tall = make_data(4, 1500, 160, 24);  // two-block decompositions at size
  // This view covers the first n stored entries of y, used as the single response of the PLS1
  // routes.
  const VecView ya = VecView::contiguous(a.y.data(), a.y.rows());
  const VecView yw = VecView::contiguous(wide.y.data(), wide.y.rows());
  const VecView yb = VecView::contiguous(big.y.data(), big.y.rows());
  const MatView xa = MatView::of(a.x), xw = MatView::of(wide.x), xb = MatView::of(big.x);
  const std::optional<VecView> wa = VecView::of(a.w);
  // An empty weight option is used by every unweighted call.
  const std::optional<VecView> none;
  const auto model = [](Digest& d, const Pls1Model& m) { add_model(d, m); };

  t["pls1_fit"] = digest_of<Pls1Model>(pls1_fit_model(xa, ya, 4, none, FitOpts{}), model);
  t["pls1_fit_weighted"] = digest_of<Pls1Model>(pls1_fit_model(xa, ya, 4, wa, FitOpts{}), model);
  t["pls1_fit_wide"] = digest_of<Pls1Model>(pls1_fit_model(xw, yw, 5, none, FitOpts{}), model);
  t["pls1_fit_parallel_products"] = digest_of<Pls1Model>(pls1_fit_model(xb, yb, 10, none, FitOpts{}), model);
  {
    FitOpts sparse;
    sparse.keep = 5;
    t["spls1_fit"] = digest_of<Pls1Model>(pls1_fit_model(xa, ya, 3, none, sparse), model);
  }

  const auto outcome = [](Digest& d, const ConfirmatoryTestOutcome& o) { add_outcome(d, o); };
  // Every route below runs with the same seed 77, 199 permutations, 12 splits and 100 bootstrap
  // draws. Each one is recorded under "confirmatory_" plus its name.
  struct Route {
    const char* name;
    TestMethod method;
    std::uint64_t k;
    bool weighted;
    bool ci;
  } routes[] = {
      {"raw_perm", TestMethod::RawPerm, 1, false, false},
      {"raw_perm_k2_weighted", TestMethod::RawPerm, 2, true, false},
      {"split_nb", TestMethod::SplitNb, 1, false, false},
      {"split_exact", TestMethod::SplitExact, 1, false, false},
      {"split_exact_k2", TestMethod::SplitExact, 2, false, false},
      {"score", TestMethod::Score, 1, false, false},
      {"score_weighted", TestMethod::Score, 1, true, false},
      {"e", TestMethod::E, 1, false, false},
      {"auto", TestMethod::Auto, 1, false, false},
      {"raw_perm_ci", TestMethod::RawPerm, 1, false, true},
  };
  for (const auto& r : routes) {
    ConfirmatoryTestOpts o;
    o.seed = 77;
    o.args.method = r.method;
    o.args.n_perm = 199;
    o.args.n_splits = 12;
    o.ci = r.ci;
    o.n_boot = 100;
    const ConfirmatoryData data{xa, ya, r.k, r.weighted ? wa : none};
    t[std::string("confirmatory_") + r.name] =
        digest_of<ConfirmatoryTestOutcome>(run_pls1_confirmatory_test(data, o, false), outcome);
  }
  {
    // The score route on the determinant lemma (700 rows of distinct weights, 3 columns):
    // its domain ends and inversions, on both sides of the form's mean, at a response with
    // no signal, a moderate one and a strong one.
    const std::size_t n = 700;
    const Data l = make_data(6, n, 3, 1);
    auto s = stream_from_u64(66);
    // This is a second stream with its own seed, drawing values uniform in [-0.5, 0.5).
    const auto draw = [&] { return double(s.next_u32()) / 4294967296.0 - 0.5; };
    Vec lw(static_cast<Eigen::Index>(n));
    // The weights are summed one row at a time in row order, starting from -0.0, which adds
    // exactly. The total therefore has the same bits everywhere, and dividing by it gives weights
    // that sum to n.
    double total = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      lw(static_cast<Eigen::Index>(i)) = 0.5 + draw();
      total = total + lw(static_cast<Eigen::Index>(i));
    }
    for (std::size_t i = 0; i < n; ++i) lw(static_cast<Eigen::Index>(i)) *= double(n) / total;
    Mat ys(static_cast<Eigen::Index>(n), 3);
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      // There are three responses: pure noise, a faint 0.04 x0 signal plus noise, and make_data's
      // own response with its full signal.
      ys(ii, 0) = draw();
      ys(ii, 1) = 0.04 * l.x(ii, 0) + draw();
      ys(ii, 2) = l.y(ii, 0);
    }
    Digest d;
    for (Eigen::Index c = 0; c < 3; ++c) {
      const auto out = run_score_test(MatView::of(l.x),
                                      VecView::contiguous(ys.col(c).data(), n), VecView::of(lw), false);
      // All three calls feed one digest, so a change in any of them moves the single "score_lemma"
      // entry. A failure contributes its message.
      if (out) d.all(out->pvalue, out->statistic, out->pvalue_is_bound);
      else d.add(out.error().message());
    }
    t["score_lemma"] = d.value();
  }
  t["split_nb_gate"] = digest_of<SplitNbGateOutcome>(
      run_split_nb_gate(xa, wa),
      [](Digest& d, const SplitNbGateOutcome& g) { d.all(g.stable_rank, g.n_eff, g.fires); });

  const auto perm_null = [](Digest& d, const PermNullOutcome& o) {
    d.all(o.beta_ref, o.beta_perm_mean, o.beta_perm_sd, o.beta_perm_z, o.perm_table, o.n_perm, o.seed, o.n_eff);
  };
  {
    PermNullOpts o;
    o.n_perm = 150;
    o.return_perm_matrix = true;
    t["perm_null"] = digest_of<PermNullOutcome>(run_pls1_perm_null(xa, ya, 2, none, o, 5), perm_null);
    t["perm_null_weighted"] = digest_of<PermNullOutcome>(run_pls1_perm_null(xa, ya, 2, wa, o, 5), perm_null);
    t["perm_null_wide"] = digest_of<PermNullOutcome>(run_pls1_perm_null(xw, yw, 3, none, o, 5), perm_null);
  }
  {
    // X X' of X / 4 (columns with sums of squares below n), each entry summed
    // in column order.
    Mat gram(a.x.rows(), a.x.rows());
    // Explicit loops fix the order of each sum, so this Gram matrix has the same bits wherever the
    // test is built. The 0.25 factor enters each product as x_i x_j / 16.
    for (Eigen::Index i = 0; i < a.x.rows(); ++i)
      for (Eigen::Index j = 0; j < a.x.rows(); ++j) {
        double s = -0.0;
        for (Eigen::Index c = 0; c < a.x.cols(); ++c) s += (0.25 * a.x(i, c)) * (0.25 * a.x(j, c));
        gram(i, j) = s;
      }
    t["perm_alpha"] = digest_of<PermAlphaOutcome>(
        run_pls1_perm_alpha(MatView::of(gram), MatView::of(a.y), 1, 14),
        [](Digest& d, const PermAlphaOutcome& o) { d.all(o.k_used, o.alpha, o.n_features); });
  }
  {
    // Only the presence of the CV score vectors goes into all(); their contents follow when
    // present.
    FindKOptimalOpts o;
    o.seed = 9;
    t["find_k_optimal"] = digest_of<FindKOptimalOutput>(
        find_k_optimal(xa, ya, 5, std::nullopt, none, o), [](Digest& d, const FindKOptimalOutput& r) {
          d.all(r.k_star, r.selector, r.cv_scores.has_value(), r.cv_scores_se.has_value(), r.pvalues, r.seed);
          if (r.cv_scores) d.add(*r.cv_scores);
          if (r.cv_scores_se) d.add(*r.cv_scores_se);
        });
  }

  const auto pls3 = [](Digest& d, const Pls3Model& m) { add_pls3(d, m); };
  const MatView ay = MatView::of(a.y);
  t["pls3_fit"] = digest_of<Pls3Model>(pls3_fit_model(xa, ay, 3, none, Pls3Opts{}), pls3);
  t["pls3_fit_tall"] = digest_of<Pls3Model>(
      pls3_fit_model(MatView::of(tall.x), MatView::of(tall.y), 6, none, Pls3Opts{}), pls3);
  t["pls3_fit_wide"] =
      digest_of<Pls3Model>(pls3_fit_model(xw, MatView::of(wide.y), 2, none, Pls3Opts{}), pls3);
  t["spls3_fit"] = digest_of<Pls3Model>(spls3_fit_model(xa, ay, 2, 6, 2, none, Pls3Opts{}), pls3);
  // Both split methods share seed 31, 99 permutations and 8 splits, and are recorded as
  // "pls3_confirmatory_" plus the method.
  for (const auto& [name, method] :
       {std::pair{"split_nb", TestMethod::SplitNb}, std::pair{"split_exact", TestMethod::SplitExact}}) {
    Pls3ConfirmatoryOpts o;
    o.seed = 31;
    o.args.method = method;
    o.args.n_perm = 99;
    o.args.n_splits = 8;
    t[std::string("pls3_confirmatory_") + name] =
        digest_of<ConfirmatoryTestOutcome>(run_pls3_confirmatory_test(xa, ay, 1, o), outcome);
  }

  {
    const auto m = pls1_fit_model(xa, ya, 4, none, FitOpts{});
    // If the fit fails, no "varimax" entry is made. A recorded "varimax" entry then fails the test
    // as not computed.
    if (m) {
      t["varimax"] = digest_of<Rotation>(varimax_rotate(MatView::of(m->W), RotationOpts{}, std::nullopt),
                                         [](Digest& d, const Rotation& r) {
                                           d.all(r.W_rot, r.R, r.sweeps, r.V_converged);
                                         });
    }
  }
  {
    RotationStabilityOpts o;
    o.seed = 13;
    o.n_boot = 100;
    t["rotation_stability"] = digest_of<RotationStabilityOutput>(
        run_rotation_stability(xa, ya, 3, std::nullopt, none, RotationOpts{}, o),
        [](Digest& d, const RotationStabilityOutput& r) {
          d.all(r.n_boot, r.m, r.seed, r.variance_ratio, r.variance_ratio_per_axis, r.variance_unrot,
                r.variance_rot, r.variance_unrot_per_axis, r.variance_rot_per_axis, r.degenerate_baseline,
                r.n_boot_finite, r.n_eff);
        });
  }
  return t;
}

std::string hex(std::uint64_t v) {
  // Sixteen zero-padded lowercase hex digits plus the terminator: 255 gives "00000000000000ff".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

TEST(SeededDigests, MatchTheRecordedTable) {
  const Table got = compute();
  // With this variable set, the test writes the table to the named path in key order and skips the
  // comparison entirely.
  if (const char* out = std::getenv("VEXLOR_WRITE_SEEDED_DIGESTS")) {
    std::ofstream f(out, std::ios::binary);
    f << "# name digest: bits of seeded core results (core/tests/seeded_digest_test.cpp)\n";
    for (const auto& [name, d] : got) f << name << ' ' << hex(d) << '\n';
    ASSERT_TRUE(f.good()) << out;
    GTEST_SKIP() << "table written to " << out;
  }
  std::ifstream f(std::string(VEXLOR_TEST_DATA_DIR) + "/seeded_digests.txt", std::ios::binary);
  ASSERT_TRUE(f.good()) << "no recorded table";
  Table recorded;
  std::string line;
  // Blank lines and lines starting with '#' are skipped. Every other line is read as a name
  // followed by its digest in base 16.
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string name, value;
    in >> name >> value;
    recorded[name] = std::stoull(value, nullptr, 16);
  }
  // Each computed entry must appear in the table with equal bits. The comparison uses hex strings
  // so that a failure prints readable digests.
  for (const auto& [name, d] : got) {
    const auto it = recorded.find(name);
    if (it == recorded.end()) {
      ADD_FAILURE() << name << " is not in the recorded table";
      continue;
    }
    EXPECT_EQ(hex(d), hex(it->second)) << name;
  }
  // The check also runs in reverse, so a recorded entry that is no longer produced fails too.
  for (const auto& [name, d] : recorded) EXPECT_TRUE(got.count(name)) << name << " was not computed";
  // The same table from a pool of two threads.
  const Table in_two = testing::in_arena(2, compute);
  // The two-thread run must reproduce every single-run digest bit for bit.
  for (const auto& [name, d] : got) EXPECT_EQ(hex(in_two.at(name)), hex(d)) << name << " in a pool of 2";
}

}  // namespace
}  // namespace vexlor::core
