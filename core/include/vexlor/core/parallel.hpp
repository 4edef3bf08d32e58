#pragma once
// The core's parallel loops, on the project's own worker pools (see
// runtime.hpp). A loop splits its range into blocks that the calling thread
// and the pool's idle workers claim one at a time; the caller works on its own
// loop's blocks until none is left and then waits only for the blocks other
// threads took, so nested loops never leave a thread waiting on work nobody
// runs. Every item writes only its own slots, so results never depend on
// which thread ran it or how the range was cut. While the calling thread runs
// a call inline (a thread limit of 1), or its pool has one thread, the whole
// range runs on it in index order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vexlor::core {

// The items [begin, end) of one block.
template <class Index>
class IndexRange {
 public:
  IndexRange(Index begin, Index end) : begin_(begin), end_(end) {}
  Index begin() const { return begin_; }
  Index end() const { return end_; }
  bool empty() const { return !(begin_ < end_); }
  std::uint64_t size() const { return empty() ? 0 : std::uint64_t(end_ - begin_); }

 private:
  Index begin_, end_;
};

namespace detail {
// True while the calling thread runs a call inline.
bool running_inline() noexcept;

// Runs block(ctx, b) for b in [0, blocks) on the calling thread's pool, the
// caller taking part; the first exception a block throws reaches the caller
// once every block that started has ended (blocks not yet started are
// skipped). Inline, or on a pool of one thread, the blocks run in order on
// the caller. Where the pool cannot allocate what the loop needs, no block
// runs and std::bad_alloc reaches the caller; where it cannot start a
// worker, the loop runs on the threads there are.
void run_blocks(std::uint64_t blocks, void (*block)(void*, std::uint64_t), void* ctx);

// The blocks a loop of `items` items is cut into on the calling thread's pool:
// enough for the idle workers to balance uneven items, never more than items.
std::uint64_t blocks_for(std::uint64_t items);

// The first item of block b when n items are cut into `blocks` blocks.
inline std::uint64_t block_begin(std::uint64_t b, std::uint64_t n, std::uint64_t blocks) {
  const std::uint64_t base = n / blocks, extra = n % blocks;
  return b * base + (b < extra ? b : extra);
}
}  // namespace detail

// body(block) over the blocks of the range, as many as the pool can balance.
template <class Index, class Body>
void parallel_for_ranges(const IndexRange<Index>& range, const Body& body) {
  if (range.empty()) return;
  const std::uint64_t n = range.size();
  const std::uint64_t blocks = detail::running_inline() ? 1 : detail::blocks_for(n);
  if (blocks <= 1) {
    body(range);
    return;
  }
  struct Loop {
    const Body& body;
    Index first;
    std::uint64_t n, blocks;
  } loop{body, range.begin(), n, blocks};
  detail::run_blocks(
      blocks,
      [](void* ctx, std::uint64_t b) {
        const Loop& l = *static_cast<const Loop*>(ctx);
        const Index lo = Index(l.first + detail::block_begin(b, l.n, l.blocks));
        const Index hi = Index(l.first + detail::block_begin(b + 1, l.n, l.blocks));
        l.body(IndexRange<Index>(lo, hi));
      },
      &loop);
}

// f(i) for i in [first, last), one block per item: for a few large items, each
// worth a thread of its own.
template <class Index, class F>
void parallel_for_each_item(Index first, Index last, const F& f) {
  if (!(first < last)) return;
  if (detail::running_inline()) {
    for (Index i = first; i != last; ++i) f(i);
    return;
  }
  struct Items {
    const F& f;
    Index first;
  } items{f, first};
  detail::run_blocks(
      std::uint64_t(last - first),
      [](void* ctx, std::uint64_t b) {
        const Items& it = *static_cast<const Items*>(ctx);
        it.f(Index(it.first + b));
      },
      &items);
}

// One T per thread that asks for it, made on its first local() call and kept
// until this object ends: workspace that threads reuse from block to block.
// A thread must not use its T from two blocks at once (no nested loop inside
// the code that holds it).
template <class T>
class PerThread {
 public:
  T& local() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, value] : values_) {
      if (id == me) return *value;
    }
    values_.emplace_back(me, std::make_unique<T>());
    return *values_.back().second;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::thread::id, std::unique_ptr<T>>> values_;
};

}  // namespace vexlor::core
