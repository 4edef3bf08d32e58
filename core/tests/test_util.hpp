#pragma once
// Helpers shared by the core tests: bit-for-bit comparison, running a call in a
// pool of a given size, and setting an environment variable for one scope.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::core::testing {

// "code: message" of an error, so that a test compares both at once.
inline std::string error_text(const CoreError& e) {
  return std::string(e.code()) + ": " + e.message();
}

// Same bits: -0.0 differs from 0.0, a NaN equals only a NaN of the same payload.
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
// Both NaN (a NaN's payload is not part of a result), or the same bits.
inline bool same_bits_or_nan(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || same_bits(a, b);
}
// Same shape and every element with the same bits, whatever the storage orders.
template <class A, class B>
bool same_bits(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i)
      if (!same_bits(double(a(i, j)), double(b(i, j)))) return false;
  return true;
}

// An n x p matrix of standard normal draws from `seed`, drawn column by column;
// shape(z, j) turns a draw of column j into its entry (a scale, an offset).
struct Unshaped {
  double operator()(double z, Eigen::Index) const { return z; }
};
template <class Shape = Unshaped>
Mat normal_matrix(Eigen::Index n, Eigen::Index p, unsigned seed, Shape shape = {}) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g;
  Mat x(n, p);
  for (Eigen::Index j = 0; j < p; ++j)
    for (Eigen::Index i = 0; i < n; ++i) x(i, j) = shape(g(gen), j);
  return x;
}

// The sum of v's entries left to right from -0.0, the order in which the routes sum weights.
inline double row_order_sum(const Vec& v) {
  double s = -0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) s = s + v[i];
  return s;
}

// One n x p matrix laid out in each way a view can take inside a buffer of at
// least 2 n p values: column- and row-major, each also with a gap between its
// runs, strided in both directions, and reversed (a negative column stride).
struct NamedView {
  MatView v;
  const char* name;
};
inline std::vector<NamedView> layouts_in(std::vector<double>& buf, std::size_t n, std::size_t p) {
  const auto n2 = static_cast<std::ptrdiff_t>(2 * n), p2 = static_cast<std::ptrdiff_t>(2 * p);
  return {
      {MatView::col_major(buf.data(), n, p), "column-major"},
      {MatView::row_major(buf.data(), n, p), "row-major"},
      {{buf.data(), n, p, 1, n2}, "column-major with gaps"},
      {{buf.data(), n, p, p2, 1}, "row-major with gaps"},
      {{buf.data(), n, p, p2, 2}, "strided"},
      {{buf.data() + 2 * (p - 1), n, p, p2, -2}, "reversed"},
  };
}
// The buffer element that view v (over buf) shows at (i, j).
inline double& element_of(std::vector<double>& buf, const MatView& v, std::size_t i, std::size_t j) {
  return buf[static_cast<std::size_t>(v.data - buf.data() +
                                      static_cast<std::ptrdiff_t>(i) * v.row_stride +
                                      static_cast<std::ptrdiff_t>(j) * v.col_stride)];
}

// f() run inside a pool of `threads` threads, so that the thread count f sees
// is that whatever the machine has.
template <class F>
auto in_arena(int threads, F&& f) {
  using R = std::invoke_result_t<F&>;
  WorkerPool pool(static_cast<std::uint64_t>(threads));
  if constexpr (std::is_void_v<R>) {
    pool.execute(f);
  } else {
    std::optional<R> out;
    auto job = [&] { out.emplace(f()); };
    pool.execute(job);
    return R(std::move(*out));
  }
}

// Sets one environment variable, or with nullptr removes it.
inline void set_env(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value ? value : "");  // an empty value removes it
#else
  if (value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

// Sets (or with nullptr unsets) one variable for a scope, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set_env(name, value);
  }
  ~ScopedEnv() { set_env(name_, saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// VEXLOR_MEMORY_BUDGET for one scope (nullptr unsets it).
class ScopedBudget : public ScopedEnv {
 public:
  explicit ScopedBudget(const char* value) : ScopedEnv("VEXLOR_MEMORY_BUDGET", value) {}
};

}  // namespace vexlor::core::testing
