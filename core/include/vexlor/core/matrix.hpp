#pragma once
// Views over foreign memory and the owned dense types of the core.
//
// A view is {data, rows, cols, row stride, col stride} in elements; strides may
// be negative. A view whose column stride is 1 and whose row stride is not 1 is
// row-major; every other view is treated as strided column-major. Owned
// matrices are Eigen's column-major MatrixXd and vectors its VectorXd.

// Results depend on how the linear-algebra library is configured: every unit
// that includes it must see the one configuration the build sets for the
// whole tree (scalar code, pinned register blocking).
#if !defined(EIGEN_DONT_VECTORIZE) || EIGEN_ARCH_DEFAULT_NUMBER_OF_REGISTERS != 16
#error "build with EIGEN_DONT_VECTORIZE and EIGEN_ARCH_DEFAULT_NUMBER_OF_REGISTERS=16"
#endif

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vexlor::core {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

struct MatView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 1;  // elements from (i, j) to (i + 1, j)
  std::ptrdiff_t col_stride = 0;  // elements from (i, j) to (i, j + 1)

  bool is_row_major() const { return col_stride == 1 && row_stride != 1; }
  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride +
                static_cast<std::ptrdiff_t>(j) * col_stride];
  }

  static MatView col_major(const double* data, std::size_t rows, std::size_t cols) {
    return {data, rows, cols, 1, static_cast<std::ptrdiff_t>(rows)};
  }
  static MatView row_major(const double* data, std::size_t rows, std::size_t cols) {
    return {data, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }
  static MatView of(const Mat& m) {
    return col_major(m.data(), static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
  }
};

struct VecView {
  const double* data = nullptr;
  std::size_t len = 0;
  std::ptrdiff_t stride = 1;

  double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
  std::size_t size() const { return len; }

  static VecView of(const Vec& v) { return {v.data(), static_cast<std::size_t>(v.size()), 1}; }
  static VecView contiguous(const double* data, std::size_t len) { return {data, len, 1}; }
};

// A view of the vector when there is one (optional weights, say).
inline std::optional<VecView> view_of(const std::optional<Vec>& v) {
  if (!v) return std::nullopt;
  return VecView::of(*v);
}

// Eigen maps of views, so strided and row-major buffers share one kernel without a copy.
using DynStride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
using ColMajorMap = Eigen::Map<const Mat, Eigen::Unaligned, DynStride>;
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMajorMap = Eigen::Map<const RowMajorMatrix, Eigen::Unaligned, DynStride>;
using VecMap = Eigen::Map<const Vec, Eigen::Unaligned, Eigen::InnerStride<Eigen::Dynamic>>;

inline ColMajorMap as_col_major_map(const MatView& v) {
  return ColMajorMap(v.data, static_cast<Eigen::Index>(v.rows), static_cast<Eigen::Index>(v.cols),
                     DynStride(v.col_stride, v.row_stride));
}
inline RowMajorMap as_row_major_map(const MatView& v) {
  return RowMajorMap(v.data, static_cast<Eigen::Index>(v.rows), static_cast<Eigen::Index>(v.cols),
                     DynStride(v.row_stride, v.col_stride));
}
inline VecMap as_map(const VecView& v) {
  return VecMap(v.data, static_cast<Eigen::Index>(v.len), Eigen::InnerStride<Eigen::Dynamic>(v.stride));
}

}  // namespace vexlor::core
