// Times every kernel of simd/kernels.hpp at every level this processor runs,
// on one thread, over an n x p matrix X, against one streaming read of X (a
// plain sum over its buffer) timed alternately in the same run. Driven by
// bench/bench_levels.py; prints one JSON object: per level and kernel the
// median seconds and that time in read passes of X.
//
//   kernel_rates N P Q [REPS]
//
// Q is the columns of Y in X'Y; X W has K = 5 columns, as the fits' scores.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "simd/kernels.hpp"

using namespace vexlor::core::simd;

namespace {

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

volatile double g_sink;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kernel_rates N P Q [REPS]\n");
    return 2;
  }
  const std::size_t n = std::strtoull(argv[1], nullptr, 10), p = std::strtoull(argv[2], nullptr, 10);
  const std::size_t q = std::strtoull(argv[3], nullptr, 10);
  const int reps = argc > 4 ? std::atoi(argv[4]) : 7;
  const std::size_t qp = (q + 7) / 8 * 8;
  constexpr std::size_t kw = 5;  // the columns of W

  std::mt19937_64 gen(20261215);
  std::normal_distribution<double> normal;
  std::vector<double> x(n * p), y(n * qp, 0.0), w(p * qp, 0.0), mean(p), scale(p);
  for (double& v : x) v = normal(gen);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < q; ++c) y[i * qp + c] = normal(gen);
  for (std::size_t j = 0; j < p; ++j) {
    mean[j] = normal(gen);
    scale[j] = 1.0 + std::abs(normal(gen));
    for (std::size_t c = 0; c < q; ++c) w[j * qp + c] = normal(gen);
  }
  // X row-major (rows[i]) and X' row-major (cols[j]: X column-major).
  std::vector<double> xt(n * p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) xt[j * n + i] = x[i * p + j];
  std::vector<const double*> rows(n), cols(p);
  for (std::size_t i = 0; i < n; ++i) rows[i] = x.data() + i * p;
  for (std::size_t j = 0; j < p; ++j) cols[j] = xt.data() + j * n;
  std::vector<double> out(std::max(n * qp, p * std::max(qp, n)));
  std::vector<MomentSums> mom(p);

  // Eight two-lane sums (SSE2, which every level has), so that the read
  // runs at the memory's pace rather than at an add's latency.
  using V2 = double __attribute__((vector_size(16)));
  const auto read = [&] {
    V2 s[8] = {};
    for (std::size_t i = 0; i + 16 <= x.size(); i += 16)
#pragma GCC unroll 8
      for (std::size_t l = 0; l < 8; ++l) {
        V2 v;
        std::memcpy(&v, x.data() + i + 2 * l, sizeof v);
        s[l] += v;
      }
    const V2 t = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    g_sink = t[0] + t[1];
  };
  using Case = std::pair<std::string, std::function<void(const Kernels&)>>;
  const std::vector<Case> cases = {
      // X'Y with X row-major (X' column-major): the two-block fit's
      // cross-product.
      {"xty_cols", [&](const Kernels& k) {
         std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p * q), 0.0);
         for (std::size_t k0 = 0; k0 < n; k0 += 16)
           k.multiply_add_cols(x.data() + k0 * p, p, p, std::min<std::size_t>(16, n - k0),
                               y.data() + k0 * qp, qp, q, out.data(), p);
       }},
      // X W with X column-major: the scores.
      {"xw_cols", [&](const Kernels& k) {
         std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n * q), 0.0);
         for (std::size_t k0 = 0; k0 < p; k0 += 16)
           k.multiply_add_cols(xt.data() + k0 * n, n, n, std::min<std::size_t>(16, p - k0),
                               w.data() + k0 * qp, qp, kw, out.data(), n);
       }},
      // X W with X row-major, by broadcasts.
      {"xw_rows", [&](const Kernels& k) {
         std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n * qp), 0.0);
         for (std::size_t k0 = 0; k0 < p; k0 += 512)
           k.multiply_add(x.data() + k0, static_cast<std::ptrdiff_t>(p), 1, n,
                          std::min<std::size_t>(512, p - k0), w.data() + k0 * qp, qp,
                          (kw + 7) / 8, out.data(), qp);
       }},
      {"dots", [&](const Kernels& k) { k.dots(rows.data(), n, p, mean.data(), out.data()); }},
      {"accumulate", [&](const Kernels& k) {
         std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p), 0.0);
         k.accumulate(rows.data(), y.data(), n, 0, out.data(), p);
       }},
      {"max_abs", [&](const Kernels& k) { g_sink = k.max_abs(cols.data(), p, n); }},
      {"sum_squares", [&](const Kernels& k) { g_sink = k.sum_squares(cols.data(), p, n, 0.5); }},
      {"row_moments", [&](const Kernels& k) {
         k.row_moments(rows.data(), n, 0, p, nullptr, mom.data());
       }},
      {"standardize_rows", [&](const Kernels& k) {
         k.standardize_rows(rows.data(), n, p, mean.data(), scale.data(), nullptr, out.data(), n);
       }},
      {"standardize_into_rows", [&](const Kernels& k) {
         k.standardize_into_rows(rows.data(), n, p, mean.data(), scale.data(), nullptr, out.data(),
                                 p);
       }},
      {"standardized_products", [&](const Kernels& k) {
         std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(p * 8), 0.0);
         k.standardized_products(rows.data(), n, p, mean.data(), scale.data(), nullptr, y.data(),
                                 qp, std::min<std::size_t>(q, 8), out.data(), p);
       }},
      {"transpose_into", [&](const Kernels& k) {
         k.transpose_into(cols.data(), p, n, out.data(), p);
       }},
  };

  std::vector<const Kernels*> levels;
  for (Level l : {Level::Sse2, Level::Avx2, Level::Avx512})
    if (const Kernels* k = kernels_at(l)) levels.push_back(k);
  const char* names[] = {"sse2", "avx2", "avx512"};

  // Per kernel, the levels and the read alternate, repeat after repeat.
  std::string json = "{\"n\": " + std::to_string(n) + ", \"p\": " + std::to_string(p) +
                     ", \"q\": " + std::to_string(q) + ", \"kernels\": {";
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::vector<std::vector<double>> t(levels.size());
    std::vector<double> r;
    for (const Kernels* k : levels) cases[c].second(*k);  // warm-up
    for (int rep = 0; rep < reps; ++rep) {
      r.push_back(seconds(read));
      for (std::size_t l = 0; l < levels.size(); ++l)
        t[l].push_back(seconds([&] { cases[c].second(*levels[l]); }));
    }
    const double rm = median(r);
    json += (c ? ", " : "") + std::string("\"") + cases[c].first + "\": {\"read\": " +
            std::to_string(rm);
    for (std::size_t l = 0; l < levels.size(); ++l)
      json += std::string(", \"") + names[static_cast<int>(levels[l]->level)] +
              "\": " + std::to_string(median(t[l]));
    json += "}";
  }
  json += "}}";
  std::printf("%s\n", json.c_str());
  return 0;
}
