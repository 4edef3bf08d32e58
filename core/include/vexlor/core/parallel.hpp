#pragma once
// The core's parallel loops: tbb::parallel_for, unless the calling thread runs
// a call inline, when the whole range runs on the calling thread in index
// order without calling the thread library at all. Every item writes only its
// own slots, so results never depend on which.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace vexlor::core {

namespace detail {
// True while the calling thread runs a call inline: under a thread limit of
// 1, and for every call in a child made by fork whose copy of the thread
// library may be mid-work (see run_in_pool).
bool running_inline() noexcept;
}  // namespace detail

// body(range) over the range, split into tasks as the library sees fit.
template <class Index, class Body>
void parallel_for_ranges(const tbb::blocked_range<Index>& range, const Body& body) {
  if (detail::running_inline()) {
    if (!range.empty()) body(range);
    return;
  }
  tbb::parallel_for(range, body);
}

// The same with no task larger than the range's grain size: for a few large
// items, each worth a thread of its own.
template <class Index, class Body>
void parallel_for_ranges(const tbb::blocked_range<Index>& range, const Body& body,
                         const tbb::simple_partitioner& partitioner) {
  if (detail::running_inline()) {
    if (!range.empty()) body(range);
    return;
  }
  tbb::parallel_for(range, body, partitioner);
}

// f(i) for i in [first, last), one task per item.
template <class Index, class F>
void parallel_for_each_item(Index first, Index last, const F& f) {
  parallel_for_ranges(
      tbb::blocked_range<Index>(first, last, 1),
      [&](const tbb::blocked_range<Index>& r) {
        for (Index i = r.begin(); i != r.end(); ++i) f(i);
      },
      tbb::simple_partitioner());
}

}  // namespace vexlor::core
