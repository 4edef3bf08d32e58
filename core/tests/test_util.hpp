#pragma once
// Helpers shared by the core tests: bit-for-bit comparison, running a call in a
// pool of a given size, and setting an environment variable for one scope.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <tbb/task_arena.h>

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::testing {

// Same bits: -0.0 differs from 0.0, a NaN equals only a NaN of the same payload.
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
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

// f() run inside an arena of `threads` threads, so that the thread count f sees
// is that whatever the machine has.
template <class F>
auto in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(f);
}

// Sets (or with nullptr unsets) one variable for a scope, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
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
