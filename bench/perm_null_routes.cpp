// Times the permutation phase of the permutation null on each route at one
// size, against one PLS1 fit of the same data, in the same process. Driven by
// bench/bench_perm_null.py; prints one JSON object.
//
//   perm_null_routes N P K N_PERM ROUTES [REPS]
//
// ROUTES is a comma-separated list of explicit, dual, gram. The data are
// standard normal X with a response on its first five columns; the fit is
// pls1_fit_model as pls1_fit runs it, the permutation phase is
// perm_null_statistics (route state, sub-seeds, permutations, summary) on the
// standardised data, as run_pls1_perm_null runs it after its reference fit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vexlor/core/fit.hpp"
#include "vexlor/core/perm_null.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/standardize.hpp"

using namespace vexlor::core;

namespace {

template <class F>
double median_seconds(int reps, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: perm_null_routes N P K N_PERM ROUTES [REPS]\n");
    return 2;
  }
  const std::size_t n = std::strtoull(argv[1], nullptr, 10), p = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t k = std::strtoull(argv[3], nullptr, 10), n_perm = std::strtoull(argv[4], nullptr, 10);
  const int reps = argc > 6 ? std::atoi(argv[6]) : 3;

  std::mt19937_64 gen(20240611);
  std::normal_distribution<double> normal;
  Mat x(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  for (Eigen::Index j = 0; j < x.cols(); ++j)
    for (Eigen::Index i = 0; i < x.rows(); ++i) x(i, j) = normal(gen);
  Vec y(static_cast<Eigen::Index>(n));
  for (Eigen::Index i = 0; i < y.size(); ++i)
    y[i] = x.row(i).head(std::min<Eigen::Index>(5, x.cols())).sum() + normal(gen);

  const FitOpts fit_opts{.keep = std::nullopt, .pre_standardized = false, .strict = true, .sequential = false};
  const double fit = median_seconds(std::max(reps, 5), [&] {
    if (!pls1_fit_model(MatView::of(x), VecView::of(y), k, std::nullopt, fit_opts)) std::abort();
  });

  const Mat xs = standardize_weighted(MatView::of(x), std::nullopt).xs;
  const Vec ys = standardize1_weighted(VecView::of(y), std::nullopt).ys;
  std::ostringstream out;
  out << "{\"n\": " << n << ", \"p\": " << p << ", \"k\": " << k << ", \"n_perm\": " << n_perm
      << ", \"fit\": " << fit << ", \"chosen\": " << static_cast<int>(choose_perm_null_route(n, p, n_perm, k, false))
      << ", \"routes\": {";
  std::stringstream names(argv[5]);
  std::string name;
  bool first = true;
  while (std::getline(names, name, ',')) {
    const PermNullRoute route = name == "dual" ? PermNullRoute::Dual
                                : name == "gram" ? PermNullRoute::Gram
                                                 : PermNullRoute::Explicit;
    const double t = median_seconds(reps, [&] {
      ChaCha8Stream stream = stream_from_u64(7);
      const PermNullOutcome o = perm_null_statistics(route, MatView::of(xs), VecView::of(ys), k, std::nullopt,
                                                     Vec::Zero(static_cast<Eigen::Index>(p)), double(n), n_perm,
                                                     false, 7, stream);
      if (o.beta_perm_sd.size() != static_cast<Eigen::Index>(p)) std::abort();
    });
    out << (first ? "" : ", ") << "\"" << name << "\": " << t;
    first = false;
  }
  out << "}}";
  std::printf("%s\n", out.str().c_str());
  return 0;
}
