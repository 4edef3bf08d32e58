// What the elements of an array hold, read where the caller holds them: each
// element a view reaches is read once, however many of the view's places
// share it, so that a broadcast or overlapping view costs its held bytes and
// not its logical size.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "convert_args.hpp"
#include "numpy_api.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::python {

namespace {

struct Half {
  std::uint16_t bits;
};

struct Bool {
  std::uint8_t byte;
};

// 2^e for a normal double's exponent, from its bits: exact, and far cheaper
// per element than ldexp.
inline double pow2(int e) { return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52); }

// One element as a double, as NumPy's astype(float64) gives it: floats of 2,
// 4 and 8 bytes and the platform's long double, integers, and bools (any
// nonzero byte is True, 1.0), in the machine's byte order or the other. A
// type of its own for each dtype, so that the loops over runs are made for
// each.
template <class T, bool Swapped>
struct Element {
  static constexpr std::uint64_t size = sizeof(T);
  static constexpr bool half = std::is_same_v<T, Half>;
  // A binary16's exponent bits all set (as stored): a NaN or an infinity.
  static bool non_finite_bits(std::uint16_t stored) {
    constexpr std::uint16_t exponent = Swapped ? 0x007c : 0x7c00;
    return (stored & exponent) == exponent;
  }
  double operator()(const char* p) const {
    T v;
    if constexpr (Swapped && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8)) {
      using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                      std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
      Bits bits;
      std::memcpy(&bits, p, sizeof(T));
      bits = std::byteswap(bits);
      std::memcpy(&v, &bits, sizeof(T));
    } else {
      unsigned char b[sizeof(T)];
      std::memcpy(b, p, sizeof(T));
      if constexpr (Swapped) std::reverse(b, b + sizeof(T));
      std::memcpy(&v, b, sizeof(T));
    }
    if constexpr (std::is_same_v<T, Half>) {
      // IEEE binary16, which this C++ has no type for.
      const int exponent = (v.bits >> 10) & 0x1f, mantissa = v.bits & 0x3ff;
      const double magnitude = exponent == 0x1f ? (mantissa != 0 ? NAN : INFINITY)
                               : exponent == 0  ? mantissa * pow2(-24)
                                                : (mantissa + 1024) * pow2(exponent - 25);
      return (v.bits & 0x8000) != 0 ? -magnitude : magnitude;
    } else if constexpr (std::is_same_v<T, Bool>) {
      return v.byte != 0 ? 1.0 : 0.0;
    } else {
      return static_cast<double>(v);
    }
  }
};

// Runs `body` with the element reader of the array's dtype; false for a
// dtype it cannot read.
template <class Body>
bool with_reader(PyArrayObject* arr, Body&& body) {
  const char kind = PyArray_DESCR(arr)->kind;
  const auto size = PyArray_ITEMSIZE(arr);
  const bool swapped = PyArray_ISBYTESWAPPED(arr);
  auto pick = [&]<class T>() {
    if (swapped) {
      body(Element<T, true>{});
    } else {
      body(Element<T, false>{});
    }
    return true;
  };
  // Integers of 1 to 8 bytes, signed or not.
  auto integer = [&]<class I8, class I16, class I32, class I64>() {
    switch (size) {
      case 1:
        return pick.template operator()<I8>();
      case 2:
        return pick.template operator()<I16>();
      case 4:
        return pick.template operator()<I32>();
      case 8:
        return pick.template operator()<I64>();
      default:
        return false;
    }
  };
  switch (kind) {
    case 'f':
      if (size == 8) return pick.template operator()<double>();
      if (size == 4) return pick.template operator()<float>();
      if (size == 2) return pick.template operator()<Half>();
      if (size == sizeof(long double)) return pick.template operator()<long double>();
      return false;
    case 'i':
      return integer.template operator()<std::int8_t, std::int16_t, std::int32_t, std::int64_t>();
    case 'u':
      return integer
          .template operator()<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>();
    case 'b':
      return size == 1 && pick.template operator()<Bool>();
    default:
      return false;
  }
}

// Calls run(first, count, step) for runs of elements that together hold each
// distinct element the view reaches once, in no set order, until it returns
// false. Axes of one element or of stride 0 add none; of the two others, the
// positions are i A + j B in units of the strides' common divisor g (B the
// smaller stride): the rows i with the same i mod B lie on one lattice
// r + B m, where row i covers the m from (i A - r) / B on, n_inner of them,
// each row of the class starting after the one before it. Walking the rows of
// each class and skipping what the rows before it covered reads every
// element once, in time of the rows plus the elements held.
template <class Run>
void for_each_held_run(PyArrayObject* arr, Run&& run) {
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
    run(base, 1, 0);
    return;
  }
  if (count == 1) {
    run(base, axes[0].n, axes[0].stride);
    return;
  }
  if (axes[0].stride > axes[1].stride) std::swap(axes[0], axes[1]);
  const Axis inner = axes[0], outer = axes[1];
  const std::uint64_t g = std::gcd(inner.stride, outer.stride);
  const std::uint64_t b = inner.stride / g, a = outer.stride / g;
  const std::uint64_t classes = std::min(b, outer.n);
  for (std::uint64_t c = 0; c < classes; ++c) {
    const auto r = static_cast<std::uint64_t>(static_cast<unsigned __int128>(c) * a % b);
    // The run not yet handed on, [start, next): rows that follow each other
    // without a gap make one run (a contiguous array is one).
    std::uint64_t start = 0, next = 0;
    for (std::uint64_t i = c; i < outer.n; i += b) {
      const std::uint64_t first = (i * a - r) / b, end = first + inner.n;
      if (first > next) {
        if (next > start && !run(base + (r + start * b) * g, next - start, inner.stride)) return;
        start = first;
      }
      next = std::max(next, end);
    }
    if (next > start && !run(base + (r + start * b) * g, next - start, inner.stride)) return;
  }
}

// A run this long (a contiguous array of 8 MiB of float64 and more) is read
// by the pool's threads, a block each: one thread reads memory at a fraction
// of what the machine can.
constexpr std::uint64_t kParallelRun = std::uint64_t{1} << 20;

// Whether finite(first, count, step) holds for every block of the run, the
// blocks read on the core's pool (on the caller alone when the pool cannot be
// had: the thread limit's own error is the call's to report later).
template <class Finite>
bool finite_on_pool(const char* p, std::uint64_t n, std::uint64_t step, const Finite& finite) {
  constexpr std::uint64_t kBlocks = 64;
  std::atomic<bool> hit{false};
  auto scan = [&]() -> core::Status {
    core::parallel_for_ranges(core::IndexRange<std::uint64_t>(0, kBlocks), [&](const auto& range) {
      for (std::uint64_t b = range.begin(); b < range.end(); ++b) {
        if (hit.load(std::memory_order_relaxed)) return;
        const std::uint64_t lo = core::detail::block_begin(b, n, kBlocks);
        const std::uint64_t hi = core::detail::block_begin(b + 1, n, kBlocks);
        if (!finite(p + lo * step, hi - lo, step)) hit.store(true, std::memory_order_relaxed);
      }
    });
    return {};
  };
  if (!core::run_in_pool(scan)) return finite(p, n, step);
  return !hit.load();
}

}  // namespace

bind::Held held_values(PyArrayObject* arr) {
  bind::Held held;
  if (PyArray_SIZE(arr) == 0) return held;
  with_reader(arr, [&](auto read) {
    held.first = read(PyArray_BYTES(arr));
    for_each_held_run(arr, [&](const char* p, std::uint64_t n, std::uint64_t step) {
      for (std::uint64_t i = 0; i < n; ++i) held.add(read(p + i * step));
      return true;
    });
  });
  return held;
}

namespace {

// Whether the n elements p, p + step, ... are all finite. x * 0 is 0 for a
// finite x and NaN otherwise: one test per run, four sums so that the
// additions need not wait for each other (and a run of adjacent elements is
// read with a step the compiler knows).
template <class Read>
bool all_finite(const Read& read, const char* p, std::uint64_t n, std::uint64_t step) {
  if constexpr (Read::half) {
    // A binary16 is a NaN or an infinity by its exponent bits alone, tested
    // a block at a time so that the test vectorises.
    constexpr std::uint64_t kBlock = 2048;
    std::uint16_t bits[kBlock];
    for (std::uint64_t i = 0; i < n; i += kBlock) {
      const std::uint64_t len = std::min(kBlock, n - i);
      if (step == 2) {
        std::memcpy(bits, p + i * 2, len * 2);
      } else {
        for (std::uint64_t j = 0; j < len; ++j) std::memcpy(&bits[j], p + (i + j) * step, 2);
      }
      unsigned any = 0;
      for (std::uint64_t j = 0; j < len; ++j) any |= Read::non_finite_bits(bits[j]) ? 1u : 0u;
      if (any != 0) return false;
    }
    return true;
  } else {
    auto zero_sum = [&](std::uint64_t stride) {
      double sums[4] = {0.0, 0.0, 0.0, 0.0};
      std::uint64_t i = 0;
      for (; i + 4 <= n; i += 4) {
        for (std::uint64_t lane = 0; lane < 4; ++lane) {
          sums[lane] += read(p + (i + lane) * stride) * 0.0;
        }
      }
      for (; i < n; ++i) sums[0] += read(p + i * stride) * 0.0;
      return (sums[0] + sums[1]) + (sums[2] + sums[3]);
    };
    return (step == Read::size ? zero_sum(Read::size) : zero_sum(step)) == 0.0;
  }
}

}  // namespace

bool holds_non_finite(PyArrayObject* arr) {
  // Integers and bools are always finite.
  if (PyArray_DESCR(arr)->kind != 'f') return false;
  bool found = false;
  with_reader(arr, [&](auto read) {
    auto finite = [&](const char* p, std::uint64_t n, std::uint64_t step) {
      return all_finite(read, p, n, step);
    };
    for_each_held_run(arr, [&](const char* p, std::uint64_t n, std::uint64_t step) {
      found = !(n >= kParallelRun ? finite_on_pool(p, n, step, finite) : finite(p, n, step));
      return !found;
    });
  });
  return found;
}

namespace {

using Wide = __int128;

Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
Wide ceil_div(Wide a, Wide b) { return -floor_div(-a, b); }

// x with a x + b y = gcd(a, b) > 0.
Wide bezout(Wide a, Wide b, Wide& g) {
  Wide x0 = 1, x1 = 0, r0 = a, r1 = b;
  while (r1 != 0) {
    const Wide q = r0 / r1;
    const Wide r2 = r0 - q * r1, x2 = x0 - q * x1;
    r0 = r1, r1 = r2, x0 = x1, x1 = x2;
  }
  if (r0 < 0) r0 = -r0, x0 = -x0;
  g = r0;
  return x0;
}

// The place of the element at byte offset `o` from the view's first: the
// smallest row (then column) among those that share it.
NonFinitePlace place_of(PyArrayObject* arr, npy_intp o) {
  const int nd = PyArray_NDIM(arr);
  const npy_intp n0 = PyArray_DIM(arr, 0), s0 = PyArray_STRIDE(arr, 0);
  if (nd == 1) return {s0 == 0 ? 0 : static_cast<std::uint64_t>(o / s0), 0, false};
  const npy_intp n1 = PyArray_DIM(arr, 1), s1 = PyArray_STRIDE(arr, 1);
  if (s0 == 0 || n0 == 1) return {0, s1 == 0 ? 0 : static_cast<std::uint64_t>(o / s1), false};
  if (s1 == 0 || n1 == 1) return {static_cast<std::uint64_t>(o / s0), 0, false};
  // i s0 + j s1 = o: i = i_p + t B, j = j_p - t A, with A = s0 / g, B = s1 / g.
  Wide g = 0;
  const Wide x = bezout(s0, s1, g);
  const Wide a = s0 / g, b = s1 / g, ip = x * (o / g), jp = (Wide{o} - ip * s0) / s1;
  // Each of 0 <= i < n0 and 0 <= j < n1 bounds t from both sides.
  Wide lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  auto bound = [&](Wide base, Wide step, Wide limit) {  // 0 <= base + t step <= limit
    if (step > 0) {
      lo = std::max(lo, ceil_div(-base, step));
      hi = std::min(hi, floor_div(limit - base, step));
    } else {
      lo = std::max(lo, ceil_div(limit - base, step));
      hi = std::min(hi, floor_div(-base, step));
    }
  };
  bound(ip, b, n0 - 1);
  bound(jp, -a, n1 - 1);
  const Wide t = b > 0 ? lo : hi;
  return {static_cast<std::uint64_t>(ip + t * b), static_cast<std::uint64_t>(jp - t * a), false};
}

}  // namespace

std::optional<NonFinitePlace> first_non_finite(PyArrayObject* arr) {
  if (PyArray_DESCR(arr)->kind != 'f' || PyArray_SIZE(arr) == 0) return std::nullopt;
  const char* first = PyArray_BYTES(arr);
  std::optional<NonFinitePlace> found;
  with_reader(arr, [&](auto read) {
    // Blocks found all finite a block at a time (a test that vectorises);
    // the element is looked for in the first block that is not.
    constexpr std::uint64_t kBlock = 4096;
    for_each_held_run(arr, [&](const char* p, std::uint64_t n, std::uint64_t step) {
      for (std::uint64_t b = 0; b < n; b += kBlock) {
        const std::uint64_t len = std::min(kBlock, n - b);
        if (all_finite(read, p + b * step, len, step)) continue;
        for (std::uint64_t i = b; i < b + len; ++i) {
          const double v = read(p + i * step);
          if (std::isfinite(v)) continue;
          found = place_of(arr, static_cast<npy_intp>(p + i * step - first));
          found->nan = std::isnan(v);
          return false;
        }
      }
      return true;
    });
  });
  return found;
}

bool readable_dtype(PyArrayObject* arr) {
  return with_reader(arr, [](auto) {});
}

namespace {

// What an array holds, read from the caller's memory when a check first asks,
// then kept: the array is the call's own view, held by its inputs for as long
// as the headers made of it.
class ArrayHeld final : public bind::HeldSource {
 public:
  explicit ArrayHeld(PyArrayObject* arr) : arr_(arr) {}

  bind::Held held() const override {
    if (!held_) held_ = held_values(arr_);
    return *held_;
  }
  bool non_finite() const override {
    if (!non_finite_) non_finite_ = holds_non_finite(arr_);
    return *non_finite_;
  }
  void read(std::uint64_t first, std::span<double> out) const override {
    const char* base = PyArray_BYTES(arr_);
    const npy_intp stride = PyArray_STRIDE(arr_, 0);
    with_reader(arr_, [&](auto element) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = element(base + static_cast<npy_intp>(first + i) * stride);
      }
    });
  }
  std::optional<double> constant() const override {
    if (PyArray_NDIM(arr_) != 1 || PyArray_DIM(arr_, 0) == 0 || PyArray_STRIDE(arr_, 0) != 0) {
      return std::nullopt;
    }
    double value = 0.0;
    read(0, std::span<double>(&value, 1));
    return value;
  }

 private:
  PyArrayObject* arr_;
  mutable std::optional<bind::Held> held_;
  mutable std::optional<bool> non_finite_;
};

// What a list or tuple of whole numbers holds, read from its items as its
// integer vector would hold them. An item that is no such number any more, or
// past the list's end (the caller's code changed the list after the walk),
// reads as 0 and sets `changed`.
class IntListHeld final : public bind::HeldSource {
 public:
  IntListHeld(PyObject* list, bool* changed) : list_(list), changed_(changed) {}

  bind::Held held() const override {
    bind::Held held;
    const Py_ssize_t n = items_length(list_);
    if (n > 0) held.first = item(0);
    for (Py_ssize_t i = 0; i < n; ++i) held.add(item(i));
    return held;
  }
  bool non_finite() const override { return false; }
  void read(std::uint64_t first, std::span<double> out) const override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = item(static_cast<Py_ssize_t>(first + i));
  }
  std::optional<double> constant() const override { return std::nullopt; }

 private:
  double item(Py_ssize_t i) const {
    PyObject* o = i < items_length(list_) ? item_at(list_, i) : nullptr;
    int overflow = 0;
    const long long v = o != nullptr && PyLong_Check(o) && !PyBool_Check(o)
                            ? PyLong_AsLongLongAndOverflow(o, &overflow)
                            : (overflow = 1, 0);
    if (overflow == 0) return static_cast<double>(v);
    *changed_ = true;
    return 0.0;
  }
  PyObject* list_;
  bool* changed_;
};

}  // namespace

std::shared_ptr<const bind::HeldSource> held_source(PyArrayObject* arr) {
  return std::make_shared<ArrayHeld>(arr);
}

std::shared_ptr<const bind::HeldSource> int_list_source(PyObject* list, bool& changed) {
  return std::make_shared<IntListHeld>(list, &changed);
}

}  // namespace vexlor::python
