// Every kernel level this processor supports against the others, bit for bit,
// and against a plain scalar reference: exactly where the kernel keeps a fixed
// row order, within rounding where it sums in its 8 lanes.

#include "simd/kernels.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "linalg/moments_kernel.hpp"
#include "test_util.hpp"

namespace vexlor::core::simd {
namespace {

using testing::same_bits;
using testing::same_bits_or_nan;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// The levels to compare: SSE2 always, the wider ones where they run.
std::vector<const Kernels*> levels() {
  std::vector<const Kernels*> out;
  for (Level l : {Level::Sse2, Level::Avx2, Level::Avx512})
    if (const Kernels* k = kernels_at(l)) out.push_back(k);
  return out;
}

std::string level_name(const Kernels& k) {
  return k.level == Level::Sse2 ? "sse2" : k.level == Level::Avx2 ? "avx2" : "avx512";
}

// Values that expose the order of a sum: plain normals; large terms that
// cancel, so that the grouping decides what survives of the small ones;
// subnormals; and -0.0, infinities and NaN among ordinary values. For the
// moments also columns of small values after two large ones that cancel, the
// two about 2^400 times the rest (Near), 2^530 times (Spread, where the small
// values' squares prescaled are subnormal) or 2^1060 times (Far, where the
// small values prescaled are): the small values make the sums. And columns
// that lie on either side of the one-pass sums' magnitude bound: about 2^-350
// (Low: their squares are normal, but times a weight of 2^-700 they are not)
// and 2^-530 (Small: their squares are subnormal).
enum class Kind { Normal, Cancelling, Subnormal, Special, Near, Spread, Far, Low, Small };
constexpr Kind kKinds[] = {Kind::Normal, Kind::Cancelling, Kind::Subnormal, Kind::Special};
constexpr Kind kMomentKinds[] = {Kind::Normal, Kind::Cancelling, Kind::Subnormal,
                                 Kind::Special, Kind::Near,      Kind::Spread,
                                 Kind::Far,    Kind::Low,        Kind::Small};

std::vector<double> values(Kind kind, std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double z = g(gen);
    switch (kind) {
      case Kind::Normal: v[i] = z; break;
      case Kind::Cancelling: v[i] = i % 3 == 0 ? std::ldexp(z > 0 ? 1.0 : -1.0, 60) : z; break;
      case Kind::Subnormal: v[i] = z * 1e3 * kTiny; break;
      case Kind::Near: v[i] = std::ldexp(z, -390); break;
      case Kind::Spread: v[i] = std::ldexp(z, -260); break;
      case Kind::Far: v[i] = std::ldexp(z, -560); break;
      case Kind::Low: v[i] = std::ldexp(z, -350); break;
      case Kind::Small: v[i] = std::ldexp(z, -530); break;
      case Kind::Special: {
        constexpr double specials[] = {-0.0, kInf, -kInf, kNan, kTiny, -0.0};
        v[i] = i % 11 == 5 ? specials[(i / 11) % 6] : z;
        break;
      }
    }
  }
  return v;
}

constexpr std::size_t kLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 64, 67, 1003};

// The documented lane order, written plainly.
double lane_dot(const double* a, const double* b, std::size_t len) {
  double l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t body = len / 8 * 8;
  for (std::size_t k = 0; k < body; ++k) l[k % 8] = l[k % 8] + a[k] * b[k];
  for (std::size_t k = body; k < len; ++k) l[k - body] = l[k - body] + a[k] * b[k];
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// Row r of m starts r + 1 values into the buffer, so the rows sit at every
// alignment.
std::vector<const double*> rows_in(const std::vector<double>& buf, std::size_t m,
                                   std::size_t len) {
  std::vector<const double*> rows(m);
  for (std::size_t r = 0; r < m; ++r) rows[r] = buf.data() + r * (len + 1) + 1;
  return rows;
}

// Every count from 1 to 17 (each remainder of the 8-lane vectors and of the
// tiles, at every level), then the ones given.
std::vector<std::size_t> counts_to_17(std::initializer_list<std::size_t> more) {
  std::vector<std::size_t> out;
  for (std::size_t c = 1; c <= 17; ++c) out.push_back(c);
  out.insert(out.end(), more);
  return out;
}

TEST(Kernels, DotsFollowTheLaneOrderAtEveryLevel) {
  for (Kind kind : kKinds)
    for (std::size_t len : kLengths)
      for (std::size_t m : counts_to_17({})) {
        const std::vector<double> buf = values(kind, m * (len + 1) + 1, unsigned(len + m));
        const std::vector<double> b = values(Kind::Normal, len, unsigned(len));
        const auto rows = rows_in(buf, m, len);
        for (const Kernels* k : levels()) {
          std::vector<double> out(m);
          k->dots(rows.data(), m, len, b.data(), out.data());
          for (std::size_t r = 0; r < m; ++r) {
            const double want = lane_dot(rows[r], b.data(), len);
            ASSERT_TRUE(same_bits_or_nan(out[r], want))
                << level_name(*k) << " len " << len << " row " << r << ": " << out[r]
                << " vs " << want;
            if (kind == Kind::Normal) {
              long double exact = 0, mag = 0;
              for (std::size_t i = 0; i < len; ++i) {
                exact += static_cast<long double>(rows[r][i]) * b[i];
                mag += std::fabs(static_cast<long double>(rows[r][i]) * b[i]);
              }
              EXPECT_LE(std::fabs(out[r] - exact), 2 * len * 0x1p-53 * mag + 1e-300);
            }
          }
        }
      }
}

TEST(Kernels, AccumulateIsTheRunningSumInRowOrder) {
  for (Kind kind : kKinds)
    for (std::size_t m : {0, 1, 7, 8, 9, 17})
      for (std::size_t width : counts_to_17({0, 33}))
        for (std::size_t col0 : {0, 3}) {
          const std::size_t len = col0 + width;
          const std::vector<double> buf = values(kind, m * (len + 1) + 1, unsigned(m + width));
          const std::vector<double> v = values(Kind::Cancelling, m, unsigned(m));
          std::vector<double> start = values(Kind::Special, width, 7);
          const auto rows = rows_in(buf, m, len);
          std::vector<double> want = start;
          for (std::size_t j = 0; j < width; ++j)
            for (std::size_t i = 0; i < m; ++i) want[j] = want[j] + rows[i][col0 + j] * v[i];
          for (const Kernels* k : levels()) {
            std::vector<double> out = start;
            k->accumulate(rows.data(), v.data(), m, col0, out.data(), width);
            for (std::size_t j = 0; j < width; ++j)
              ASSERT_TRUE(same_bits_or_nan(out[j], want[j]))
                  << level_name(*k) << " m " << m << " width " << width << " entry " << j;
          }
        }
}

// The fused step of a tridiagonal reduction: each updated entry is the scalar
// formula, each column's product the documented lane order of its updated
// rows; every column count crosses the kernel's groups of four.
TEST(Kernels, UpdateDotsIsTheRank2UpdateThenTheLaneDots) {
  const std::size_t ld = 1010;
  for (Kind kind : kKinds)
    for (std::size_t len : kLengths)
      for (std::size_t cols : {1, 3, 4, 5, 9})
        for (bool update : {false, true}) {
          const std::size_t r0 = 3, c0 = 2, r1 = r0 + len, c1 = c0 + cols;
          const std::vector<double> start = values(kind, ld * c1, unsigned(len + cols));
          const std::vector<double> v = values(Kind::Normal, ld, 1), w = values(Kind::Cancelling, ld, 2);
          const std::vector<double> x = values(Kind::Normal, ld, 3);
          std::vector<double> want = start, want_out(c1, 0.0);
          for (std::size_t c = c0; c < c1; ++c) {
            if (update)
              for (std::size_t r = r0; r < r1; ++r)
                want[c * ld + r] = want[c * ld + r] - (v[r] * w[c] + w[r] * v[c]);
            want_out[c] = lane_dot(want.data() + c * ld + r0, x.data() + r0, len);
          }
          for (const Kernels* k : levels()) {
            std::vector<double> a = start, out(c1, 0.0);
            k->update_dots(a.data(), ld, c0, c1, r0, r1, update ? v.data() : nullptr, w.data(),
                           x.data(), out.data());
            for (std::size_t i = 0; i < a.size(); ++i)
              ASSERT_TRUE(same_bits_or_nan(a[i], want[i])) << level_name(*k) << " entry " << i;
            for (std::size_t c = c0; c < c1; ++c)
              ASSERT_TRUE(same_bits_or_nan(out[c], want_out[c]))
                  << level_name(*k) << " len " << len << " column " << c;
          }
        }
}

// Sturm counts against the recurrence written plainly, bit for bit, at every
// level: shifts on the diagonal entries and zero off-diagonals make pivots
// that the guard replaces; every shift count crosses the groups of 32 and 8.
TEST(Kernels, SturmCountsFollowTheGuardedRecurrence) {
  for (std::size_t n : {1, 2, 9, 200}) {
    std::vector<double> d = values(Kind::Normal, n, unsigned(n)), e2 = values(Kind::Normal, n, 5);
    for (std::size_t i = 0; i < n; ++i) {
      e2[i] = i % 7 == 3 ? 0.0 : e2[i] * e2[i];
      if (i % 5 == 2) d[i] = 0.25;
    }
    const double pivmin = std::numeric_limits<double>::min() * 4.0;
    for (std::size_t count : counts_to_17({31, 32, 33, 41, 64, 75})) {
      std::vector<double> x = values(Kind::Normal, count, unsigned(count));
      for (std::size_t s = 0; s < count; s += 3) x[s] = s % 2 == 0 ? 0.25 : d[s % n];
      std::vector<double> want(count);
      for (std::size_t s = 0; s < count; ++s) {
        double q = 0.0, below = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          q = i == 0 ? d[0] - x[s] : (d[i] - x[s]) - e2[i - 1] / q;
          if (std::fabs(q) <= pivmin) q = -pivmin;
          below += q < 0.0 ? 1.0 : 0.0;
        }
        want[s] = below;
      }
      for (const Kernels* k : levels()) {
        std::vector<double> out(count, -1.0);
        k->sturm_counts(d.data(), e2.data(), n, pivmin, x.data(), count, out.data());
        for (std::size_t s = 0; s < count; ++s)
          ASSERT_EQ(out[s], want[s]) << level_name(*k) << " n " << n << " shift " << s;
      }
    }
  }
}

TEST(Kernels, MaxAbsAndSumOfSquaresOverItems) {
  for (Kind kind : kKinds)
    for (std::size_t len : kLengths)
      for (std::size_t count : {1, 3}) {
        const std::vector<double> buf = values(kind, count * (len + 1) + 1, unsigned(len * count));
        const auto items = rows_in(buf, count, len);
        // Lanes carried from item to item, each item's tail to lanes 0, 1, ...
        const double scale = 0x1p-3;
        double l[8] = {0, 0, 0, 0, 0, 0, 0, 0}, max = 0.0;
        for (const double* x : items) {
          const std::size_t body = len / 8 * 8;
          for (std::size_t i = 0; i < len; ++i) {
            const double s = x[i] * scale;
            double& lane = l[i < body ? i % 8 : i - body];
            lane = lane + s * s;
            max = std::fabs(x[i]) > max ? std::fabs(x[i]) : max;
          }
        }
        const double want = ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
        for (const Kernels* k : levels()) {
          EXPECT_TRUE(same_bits(k->max_abs(items.data(), count, len), max)) << level_name(*k);
          EXPECT_TRUE(same_bits_or_nan(k->sum_squares(items.data(), count, len, scale), want))
              << level_name(*k) << " len " << len << " items " << count;
        }
      }
}

// The row-blocked moments give, column by column, the bits of the one-column
// sums: every accumulator sees the same terms in row order. The weights are
// ordinary ones; the same with the first two rows (the large values, where a
// column has them) at weight 0; and the same times 2^-700 and times 2^1022
// (where the prescaled sums can overflow on their way to a finite total).
// The products b_k s_k are rounded as stored ones are: the same bits as the
// dots of their vector.
TEST(Kernels, ScaledDotsAreTheDotsOfTheStoredProducts) {
  for (Kind kind : kKinds)
    for (std::size_t len : kLengths)
      for (std::size_t m : counts_to_17({})) {
        const std::vector<double> buf = values(kind, m * (len + 1) + 1, unsigned(len + m));
        const std::vector<double> b = values(Kind::Normal, len, unsigned(len));
        std::vector<double> s = values(Kind::Normal, len, unsigned(len + 7));
        std::vector<double> bs(len);
        for (std::size_t i = 0; i < len; ++i) bs[i] = b[i] * s[i];
        const auto rows = rows_in(buf, m, len);
        for (const Kernels* k : levels()) {
          std::vector<double> out(m), want(m);
          k->scaled_dots(rows.data(), m, len, b.data(), s.data(), out.data());
          k->dots(rows.data(), m, len, bs.data(), want.data());
          for (std::size_t r = 0; r < m; ++r)
            ASSERT_TRUE(same_bits_or_nan(out[r], want[r]))
                << level_name(*k) << " len " << len << " row " << r << ": " << out[r]
                << " vs " << want[r];
        }
      }
}

TEST(Kernels, RowMomentsEqualTheColumnSums) {
  for (Kind kind : kMomentKinds)
    for (std::size_t n : {0, 1, 7, 8, 9, 33})
      for (std::size_t c : counts_to_17({256, 259})) {
        const std::size_t j0 = 1, len = j0 + c;
        std::vector<double> buf = values(kind, n * len + 1, unsigned(n + c));
        const int large = kind == Kind::Near ? 8 : kind == Kind::Spread ? 270 : 500;
        if ((kind == Kind::Near || kind == Kind::Spread || kind == Kind::Far) && n >= 2)
          for (std::size_t j = 0; j < len; ++j) {
            buf[1 + j] = std::ldexp(1.0, large);
            buf[1 + len + j] = -buf[1 + j];
          }
        std::vector<double> w = values(Kind::Normal, n, 3);
        for (double& x : w) x = std::fabs(x) + 0.25;
        std::vector<double> zeroed = w, tiny = w, huge = w;
        for (std::size_t i = 0; i < n && i < 2; ++i) zeroed[i] = 0.0;
        for (double& x : tiny) x = std::ldexp(x, -700);
        for (double& x : huge) x = std::ldexp(x, 1022);
        std::vector<const double*> seg(n);
        for (std::size_t i = 0; i < n; ++i) seg[i] = buf.data() + 1 + i * len;
        const std::pair<const double*, const char*> weightings[] = {
            {nullptr, ""}, {w.data(), "weighted"}, {zeroed.data(), "zero-weighted"},
            {tiny.data(), "tiny-weighted"}, {huge.data(), "huge-weighted"}};
        for (const auto& [wp, weighting] : weightings) {
          for (const Kernels* k : levels()) {
            // The segments follow at a stride of len: listed, and as base and stride.
            std::vector<MomentSums> out(c), strided(c);
            k->row_moments(seg.data(), n, j0, c, wp, out.data());
            k->strided_row_moments(buf.data() + 1, static_cast<std::ptrdiff_t>(len), n, j0, c, wp,
                                   strided.data());
            for (std::size_t j = 0; j < c; ++j) {
              const ScaledMoments want = detail::moments_strided(
                  buf.data() + 1 + j0 + j, static_cast<std::ptrdiff_t>(len), n, wp);
              for (const MomentSums* got : {&out[j], &strided[j]})
                ASSERT_TRUE(same_bits_or_nan(got->unscale, want.unscale) &&
                            same_bits_or_nan(got->prescale, want.prescale) &&
                            same_bits_or_nan(got->scaled_mean, want.scaled_mean) &&
                            same_bits_or_nan(got->centered_sum_sq, want.centered_sum_sq) &&
                            same_bits_or_nan(got->raw_sum_sq, want.raw_sum_sq))
                    << level_name(*k) << " n " << n << " c " << c << " column " << j << " "
                    << weighting << (got == &strided[j] ? " strided" : "");
            }
          }
        }
      }
}

TEST(Kernels, StandardizeIsTheScalarFormula) {
  for (Kind kind : kKinds)
    for (std::size_t m : counts_to_17({19}))
      for (std::size_t p : counts_to_17({})) {
        const std::vector<double> buf = values(kind, m * (p + 1) + 1, unsigned(m * p));
        const auto rows = rows_in(buf, m, p);
        std::vector<double> mean = values(Kind::Normal, p, 1), scale = values(Kind::Normal, p, 2);
        for (double& s : scale) s = std::fabs(s) + 0.5;
        const std::vector<double> f = values(Kind::Special, m, 4);
        for (const double* fp : {static_cast<const double*>(nullptr), f.data()}) {
          const std::size_t ld = m + 2;
          for (const Kernels* k : levels()) {
            std::vector<double> block(ld * p, 99.0);
            k->standardize_rows(rows.data(), m, p, mean.data(), scale.data(), fp, block.data(), ld);
            for (std::size_t j = 0; j < p; ++j)
              for (std::size_t i = 0; i < m; ++i) {
                const double z = (rows[i][j] - mean[j]) / scale[j];
                ASSERT_TRUE(same_bits_or_nan(block[j * ld + i], fp ? z * fp[i] : z))
                    << level_name(*k) << " row " << i << " column " << j;
              }
            EXPECT_EQ(block[m], 99.0);  // the gap between the columns is left alone
            const std::size_t ldo = p + 3;
            std::vector<double> along(ldo * m, 99.0);
            k->standardize_into_rows(rows.data(), m, p, mean.data(), scale.data(), fp,
                                     along.data(), ldo);
            for (std::size_t i = 0; i < m; ++i)
              for (std::size_t j = 0; j < p; ++j)
                ASSERT_TRUE(same_bits_or_nan(along[i * ldo + j], block[j * ld + i]))
                    << level_name(*k) << " along the rows, row " << i << " column " << j;
            EXPECT_EQ(along[p], 99.0);
          }
        }
      }
}

// Both product kernels give every entry the running sum over the inner index
// in order from the entry's value: left operands read along their rows and
// along their columns, row and column counts on both sides of the tiles.
TEST(Kernels, ProductsAreRunningSumsOverTheInnerIndex) {
  for (Kind kind : {Kind::Normal, Kind::Cancelling, Kind::Special})
    for (std::size_t rows : counts_to_17({25, 40, 49}))
      for (std::size_t inner : {0, 1, 5, 33})
        for (std::size_t cols : counts_to_17({25})) {
          const unsigned seed = unsigned(rows * 1000 + inner * 10 + cols);
          const std::vector<double> a = values(kind, rows * inner + 1, seed);
          const std::vector<double> b = values(Kind::Cancelling, inner * cols + 1, seed + 1);
          const std::vector<double> start = values(Kind::Special, rows * cols + 1, seed + 2);
          // a(r, k) = a[r inner + k]; out(r, c) = start[r cols + c].
          std::vector<double> want(rows * cols);
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) {
              double s = start[r * cols + c];
              for (std::size_t k = 0; k < inner; ++k) s = s + a[r * inner + k] * b[k * cols + c];
              want[r * cols + c] = s;
            }
          const std::size_t vecs = (cols + 7) / 8, ld = 8 * vecs + 8;
          std::vector<double> bp(std::max<std::size_t>(inner, 1) * ld, 0.5);
          for (std::size_t k = 0; k < inner; ++k)
            for (std::size_t c = 0; c < cols; ++c) bp[k * ld + c] = b[k * cols + c];
          // The left operand column-major with a gap after each column.
          const std::size_t lda = rows + 3;
          std::vector<double> acol(std::max<std::size_t>(inner, 1) * lda, 7.0);
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t k = 0; k < inner; ++k) acol[k * lda + r] = a[r * inner + k];
          for (const Kernels* kern : levels()) {
            for (bool along_rows : {true, false}) {
              std::vector<double> out(rows * ld, 0.0);
              for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c) out[r * ld + c] = start[r * cols + c];
              if (along_rows)
                kern->multiply_add(a.data(), std::ptrdiff_t(inner), 1, rows, inner, bp.data(), ld,
                                   vecs, out.data(), ld);
              else
                kern->multiply_add(acol.data(), 1, std::ptrdiff_t(lda), rows, inner, bp.data(), ld,
                                   vecs, out.data(), ld);
              for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c)
                  ASSERT_TRUE(same_bits_or_nan(out[r * ld + c], want[r * cols + c]))
                      << level_name(*kern) << (along_rows ? " rows" : " columns") << " rows "
                      << rows << " inner " << inner << " cols " << cols << " at " << r << ","
                      << c;
            }
            const std::size_t ldo = rows + 2;
            std::vector<double> out(cols * ldo, 99.0);
            for (std::size_t r = 0; r < rows; ++r)
              for (std::size_t c = 0; c < cols; ++c) out[c * ldo + r] = start[r * cols + c];
            kern->multiply_add_cols(acol.data(), lda, rows, inner, b.data(), cols, cols,
                                    out.data(), ldo);
            for (std::size_t r = 0; r < rows; ++r)
              for (std::size_t c = 0; c < cols; ++c)
                ASSERT_TRUE(same_bits_or_nan(out[c * ldo + r], want[r * cols + c]))
                    << level_name(*kern) << " by columns, rows " << rows << " inner " << inner
                    << " cols " << cols << " at " << r << "," << c;
            EXPECT_EQ(out[rows], 99.0);  // the gap between the output's columns
          }
        }
}

// Z'B from rows standardised on the fly: the running sums over the rows in
// order of the values standardize_rows stores.
TEST(Kernels, StandardizedProductsAreRunningSumsOfTheStandardisedValues) {
  for (std::size_t m : counts_to_17({0, 20}))
    for (std::size_t p : counts_to_17({33}))
      for (std::size_t cols = 1; cols <= 8; ++cols) {
        const unsigned seed = unsigned(m * 100 + p * 10 + cols);
        const std::vector<double> buf = values(Kind::Special, m * (p + 1) + 1, seed);
        const auto rows = rows_in(buf, m, p);
        std::vector<double> mean = values(Kind::Normal, p, seed + 1);
        std::vector<double> scale = values(Kind::Normal, p, seed + 2);
        for (double& x : scale) x = std::fabs(x) + 0.5;
        const std::vector<double> f = values(Kind::Cancelling, m, seed + 3);
        const std::size_t ldb = cols + 1;
        const std::vector<double> b = values(Kind::Cancelling, m * ldb + 1, seed + 4);
        const std::vector<double> start = values(Kind::Normal, cols * p, seed + 5);
        for (const double* fp : {static_cast<const double*>(nullptr), f.data()}) {
          std::vector<double> want = start;
          for (std::size_t c = 0; c < cols; ++c)
            for (std::size_t j = 0; j < p; ++j)
              for (std::size_t i = 0; i < m; ++i) {
                double z = (rows[i][j] - mean[j]) / scale[j];
                if (fp) z = z * fp[i];
                want[c * p + j] = want[c * p + j] + z * b[i * ldb + c];
              }
          for (const Kernels* k : levels()) {
            std::vector<double> out = start;
            k->standardized_products(rows.data(), m, p, mean.data(), scale.data(), fp, b.data(),
                                     ldb, cols, out.data(), p);
            for (std::size_t e = 0; e < out.size(); ++e)
              ASSERT_TRUE(same_bits_or_nan(out[e], want[e]))
                  << level_name(*k) << " m " << m << " p " << p << " cols " << cols << " at "
                  << e << (fp ? " with factor" : "");
          }
        }
      }
}

TEST(Kernels, TransposeTurnsColumnsIntoRows) {
  for (std::size_t c : counts_to_17({}))
    for (std::size_t n : counts_to_17({31})) {
      const std::vector<double> buf = values(Kind::Special, c * (n + 1) + 1, unsigned(c * n));
      const auto cols = rows_in(buf, c, n);
      const std::size_t ld = c + 1;
      for (const Kernels* k : levels()) {
        std::vector<double> out(n * ld, 99.0);
        k->transpose_into(cols.data(), c, n, out.data(), ld);
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = 0; j < c; ++j)
            ASSERT_TRUE(same_bits(out[i * ld + j], cols[j][i]))
                << level_name(*k) << " c " << c << " n " << n << " at " << i << "," << j;
          EXPECT_EQ(out[i * ld + c], 99.0);
        }
      }
    }
}

// The library's blocked products read these sizes; choosing the table fixes
// them, whatever this machine's caches are.
TEST(Kernels, ProductBlockingIsPinned) {
  kernels();
  EXPECT_EQ(Eigen::l1CacheSize(), 48 * 1024);
  EXPECT_EQ(Eigen::l2CacheSize(), 2 * 1024 * 1024);
  EXPECT_EQ(Eigen::l3CacheSize(), 32 * 1024 * 1024);
}

}  // namespace
}  // namespace vexlor::core::simd
