#pragma once
// Dispatch of a view to the Eigen map of its layout, so that a row-major
// buffer is read by rows and every other layout by columns, without a copy;
// and the cut of a range into the parts of the parallel kernels, and their run.

#include <cstddef>

#include "vexlor/core/matrix.hpp"
#include "vexlor/core/parallel.hpp"

namespace vexlor::core::detail {

template <class F>
decltype(auto) with_map(const MatView& v, F&& f) {
  if (v.is_row_major()) return f(as_row_major_map(v));
  return f(as_col_major_map(v));
}

// Element (i, j) of a view without the bounds of its size.
inline const double* elem_ptr(const MatView& v, std::size_t i, std::size_t j) {
  return v.data + static_cast<std::ptrdiff_t>(i) * v.row_stride +
         static_cast<std::ptrdiff_t>(j) * v.col_stride;
}

// Part a of e over [0, q): [floor(a q / e), floor((a+1) q / e)).
inline std::size_t part_begin(std::size_t a, std::size_t q, std::size_t e) {
  return static_cast<std::size_t>((static_cast<unsigned __int128>(a) * q) / e);
}

// Runs f(a) for a in [0, parts), as one task per part when parts > 1. Each
// part writes only its own output slots.
template <class F>
void run_parts(std::size_t parts, const F& f) {
  if (parts <= 1) {
    if (parts == 1) f(std::size_t{0});
    return;
  }
  parallel_for_each_item(std::size_t{0}, parts, f);
}

}  // namespace vexlor::core::detail
