// What the elements of an array hold, read where the caller holds them: each
// element a view reaches is read once, however many of the view's places
// share it, so that a broadcast or overlapping view costs its held bytes and
// not its logical size.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>

#include "convert_args.hpp"
#include "numpy_api.hpp"

namespace vexlor::python {

namespace {

// Reads one element of a dtype as a double: floats of 2, 4 and 8 bytes,
// integers and bools, in either byte order. Other dtypes cannot be read.
class ElementReader {
 public:
  explicit ElementReader(PyArrayObject* arr)
      : kind_(PyArray_DESCR(arr)->kind),
        size_(static_cast<int>(PyArray_ITEMSIZE(arr))),
        swapped_(PyArray_ISBYTESWAPPED(arr)) {}

  bool readable() const {
    switch (kind_) {
      case 'f':
        return size_ == 2 || size_ == 4 || size_ == 8;
      case 'i':
      case 'u':
        return size_ == 1 || size_ == 2 || size_ == 4 || size_ == 8;
      case 'b':
        return size_ == 1;
      default:
        return false;
    }
  }
  // Integers and bools are always finite.
  bool floating() const { return kind_ == 'f'; }

  double operator()(const char* p) const {
    unsigned char b[8] = {};
    for (int i = 0; i < size_; ++i) b[i] = static_cast<unsigned char>(p[swapped_ ? size_ - 1 - i : i]);
    switch (kind_) {
      case 'f':
        return size_ == 8 ? raw<double>(b) : size_ == 4 ? raw<float>(b) : half(raw<std::uint16_t>(b));
      case 'i':
        return size_ == 8   ? static_cast<double>(raw<std::int64_t>(b))
               : size_ == 4 ? raw<std::int32_t>(b)
               : size_ == 2 ? raw<std::int16_t>(b)
                            : raw<std::int8_t>(b);
      case 'u':
        return size_ == 8   ? static_cast<double>(raw<std::uint64_t>(b))
               : size_ == 4 ? raw<std::uint32_t>(b)
               : size_ == 2 ? raw<std::uint16_t>(b)
                            : raw<std::uint8_t>(b);
      default:
        return b[0] != 0 ? 1.0 : 0.0;
    }
  }

 private:
  template <class T>
  static T raw(const unsigned char* b) {
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  // IEEE binary16.
  static double half(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    double magnitude;
    if (exponent == 0x1f) {
      magnitude = mantissa != 0 ? std::nan("") : INFINITY;
    } else if (exponent == 0) {
      magnitude = std::ldexp(mantissa, -24);
    } else {
      magnitude = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
  }

  char kind_;
  int size_;
  bool swapped_;
};

// Calls visit(element) once for each distinct element the view reaches, in
// no set order, until it returns false. Axes of one element or of stride 0
// add none; of the two others, the positions are i * A + j * B in units of
// the strides' common divisor g (B the smaller stride): the rows i with the
// same i mod B lie on one lattice r + B m, where row i covers the m from
// (i A - r) / B on, n_inner of them, each row of the class starting after the
// one before it. Walking the rows of each class and skipping what the rows
// before it covered reads every element once, in time of the rows plus the
// elements held.
template <class Visit>
void for_each_held_element(PyArrayObject* arr, Visit&& visit) {
  struct Axis {
    std::uint64_t n;
    std::uint64_t stride;
  };
  const char* base = PyArray_BYTES(arr);
  Axis axes[2];
  int count = 0;
  for (int d = 0; d < PyArray_NDIM(arr); ++d) {
    const npy_intp n = PyArray_DIM(arr, d);
    if (n == 0) return;
    npy_intp s = PyArray_STRIDE(arr, d);
    if (n == 1 || s == 0) continue;
    if (s < 0) {
      base += (n - 1) * s;
      s = -s;
    }
    axes[count++] = {static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(s)};
  }
  if (count == 0) {
    visit(base);
    return;
  }
  if (count == 1) {
    for (std::uint64_t i = 0; i < axes[0].n; ++i) {
      if (!visit(base + i * axes[0].stride)) return;
    }
    return;
  }
  if (axes[0].stride > axes[1].stride) std::swap(axes[0], axes[1]);
  const Axis inner = axes[0], outer = axes[1];
  const std::uint64_t g = std::gcd(inner.stride, outer.stride);
  const std::uint64_t b = inner.stride / g, a = outer.stride / g;
  const std::uint64_t classes = std::min(b, outer.n);
  for (std::uint64_t c = 0; c < classes; ++c) {
    const auto r = static_cast<std::uint64_t>(static_cast<unsigned __int128>(c) * a % b);
    std::uint64_t next = 0;  // the first m of the class not yet read
    for (std::uint64_t i = c; i < outer.n; i += b) {
      const std::uint64_t first = (i * a - r) / b, end = first + inner.n;
      for (std::uint64_t m = std::max(first, next); m < end; ++m) {
        if (!visit(base + (r + m * b) * g)) return;
      }
      next = std::max(next, end);
    }
  }
}

}  // namespace

bind::Held held_values(PyArrayObject* arr) {
  bind::Held held;
  const ElementReader read(arr);
  if (!read.readable() || PyArray_SIZE(arr) == 0) return held;
  held.first = read(PyArray_BYTES(arr));
  for_each_held_element(arr, [&](const char* p) {
    held.add(read(p));
    return true;
  });
  return held;
}

bool holds_non_finite(PyArrayObject* arr) {
  const ElementReader read(arr);
  if (!read.readable() || !read.floating()) return false;
  bool found = false;
  for_each_held_element(arr, [&](const char* p) {
    found = !std::isfinite(read(p));
    return !found;
  });
  return found;
}

}  // namespace vexlor::python
