#pragma once
// A serial stand-in for the parts of the thread library the project uses, for
// targets the library has no build for (Windows with GCC). Every construct
// runs on the calling thread, its items in index order. An arena of n threads
// reports n as its concurrency, so everything sized from it is sized as on a
// real pool of n, but its work is done by the one thread that enters it.
// Results never depend on the thread count, so they keep their bits.

#include <cstddef>
#include <optional>
#include <thread>
#include <utility>

namespace oneapi::tbb {

namespace info {
inline int default_concurrency() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}
}  // namespace info

// Only the query: the stand-in's arenas have no workers to limit.
class global_control {
 public:
  enum parameter { max_allowed_parallelism, thread_stack_size };
  static std::size_t active_value(parameter p) {
    return p == max_allowed_parallelism ? static_cast<std::size_t>(info::default_concurrency()) : 0;
  }
};

namespace serial_detail {
// Concurrency of the arena the thread is in; 0 outside every arena.
inline thread_local int arena_concurrency = 0;
}  // namespace serial_detail

class task_arena {
 public:
  static constexpr int automatic = -1;

  explicit task_arena(int max_concurrency = automatic, unsigned reserved_for_masters = 1)
      : concurrency_(max_concurrency < 1 ? info::default_concurrency() : max_concurrency) {
    (void)reserved_for_masters;
  }
  void initialize() {}
  void terminate() {}
  int max_concurrency() const { return concurrency_; }

  template <class F>
  decltype(auto) execute(F&& f) {
    struct Restore {
      int saved;
      ~Restore() { serial_detail::arena_concurrency = saved; }
    } restore{serial_detail::arena_concurrency};
    serial_detail::arena_concurrency = concurrency_;
    return std::forward<F>(f)();
  }

 private:
  int concurrency_;
};

namespace this_task_arena {
inline int max_concurrency() {
  const int c = serial_detail::arena_concurrency;
  return c > 0 ? c : info::default_concurrency();
}
}  // namespace this_task_arena

template <class Value>
class blocked_range {
 public:
  using const_iterator = Value;
  using size_type = std::size_t;

  blocked_range(Value begin, Value end, size_type grainsize = 1)
      : begin_(begin), end_(end), grainsize_(grainsize) {}
  Value begin() const { return begin_; }
  Value end() const { return end_; }
  size_type size() const { return size_type(end_ - begin_); }
  size_type grainsize() const { return grainsize_; }
  bool empty() const { return !(begin_ < end_); }
  bool is_divisible() const { return grainsize_ < size(); }

 private:
  Value begin_, end_;
  size_type grainsize_;
};

struct simple_partitioner {};
struct auto_partitioner {};
struct static_partitioner {};

namespace serial_detail {
// The simple partitioner's promise: no body sees more than the grain size.
template <class Value, class Body>
void split_run(const blocked_range<Value>& r, const Body& body) {
  if (!r.is_divisible()) {
    body(r);
    return;
  }
  const Value middle = r.begin() + (r.end() - r.begin()) / 2u;
  split_run(blocked_range<Value>(r.begin(), middle, r.grainsize()), body);
  split_run(blocked_range<Value>(middle, r.end(), r.grainsize()), body);
}
}  // namespace serial_detail

template <class Value, class Body>
void parallel_for(const blocked_range<Value>& r, const Body& body) {
  if (!r.empty()) body(r);
}
template <class Value, class Body>
void parallel_for(const blocked_range<Value>& r, const Body& body, const auto_partitioner&) {
  if (!r.empty()) body(r);
}
template <class Value, class Body>
void parallel_for(const blocked_range<Value>& r, const Body& body, const static_partitioner&) {
  if (!r.empty()) body(r);
}
template <class Value, class Body>
void parallel_for(const blocked_range<Value>& r, const Body& body, const simple_partitioner&) {
  if (!r.empty()) serial_detail::split_run(r, body);
}

template <class Index, class F>
void parallel_for(Index first, Index last, const F& f) {
  for (Index i = first; i < last; ++i) f(i);
}
template <class Index, class F>
void parallel_for(Index first, Index last, const F& f, const simple_partitioner&) {
  for (Index i = first; i < last; ++i) f(i);
}
template <class Index, class F>
void parallel_for(Index first, Index last, const F& f, const auto_partitioner&) {
  for (Index i = first; i < last; ++i) f(i);
}
template <class Index, class F>
void parallel_for(Index first, Index last, const F& f, const static_partitioner&) {
  for (Index i = first; i < last; ++i) f(i);
}

template <class T>
class enumerable_thread_specific {
 public:
  T& local() {
    if (!value_) value_.emplace();
    return *value_;
  }

 private:
  std::optional<T> value_;
};

}  // namespace oneapi::tbb

namespace tbb = oneapi::tbb;
