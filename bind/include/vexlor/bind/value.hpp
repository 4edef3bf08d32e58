#pragma once
// The neutral data model of the binding layer: a tagged Value, a named Record
// of values and a Matrix of doubles that may borrow the caller's memory.
//
// Ownership: a Str or Vector payload is either owned or a view; a Matrix is a
// borrowed strided View or an owned ColMajor/RowMajor buffer. Views point at
// memory that the caller keeps alive for the duration of one call; anything
// that must outlive the call goes through into_owned() first. Copying a Value
// (clone()) copies owned payloads deeply and views as views of the same memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vexlor/core/matrix.hpp"

namespace vexlor::bind {

struct BindError;  // call.hpp

// Tag order is shared with every front end; never reorder.
enum class ValueKind : std::uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  UInt = 3,
  Float = 4,
  Str = 5,
  Vector = 6,
  Matrix = 7,
  IntMap = 8,
  IntVec = 9,
  BoolVec = 10,
  Record = 11,
  List = 12,
};

// UTF-8 text, owned or a view of text that outlives the value.
class Text {
 public:
  Text() = default;
  static Text owned(std::string s) { return Text(Storage(std::in_place_index<0>, std::move(s))); }
  static Text borrowed(std::string_view s) { return Text(Storage(std::in_place_index<1>, s)); }

  bool is_view() const { return data_.index() == 1; }
  std::string_view view() const {
    return is_view() ? std::get<1>(data_) : std::string_view(std::get<0>(data_));
  }
  // An owned copy when this is a view; unchanged otherwise.
  Text into_owned() && { return is_view() ? owned(std::string(view())) : std::move(*this); }
  bool operator==(const Text& o) const { return view() == o.view(); }

 private:
  using Storage = std::variant<std::string, std::string_view>;
  explicit Text(Storage d) : data_(std::move(d)) {}
  Storage data_;
};

// An owned contiguous buffer of doubles: a std::vector, the storage of a core
// matrix or column taken over without a copy, or memory left uninitialised
// for a writer that fills every element before anyone reads it.
class Buffer {
 public:
  Buffer() = default;
  Buffer(std::vector<double> v) : store_(std::in_place_index<0>, std::move(v)) {}  // implicit
  Buffer(std::initializer_list<double> v) : store_(std::in_place_index<0>, v) {}
  // A copy is a std::vector of the same values, whatever this one holds.
  Buffer(const Buffer& o) : store_(std::in_place_index<0>, o.begin(), o.end()) {}
  Buffer& operator=(const Buffer& o) {
    if (this != &o) store_.emplace<0>(o.begin(), o.end());
    return *this;
  }
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;
  // The core's storage, moved in (column-major order for a matrix).
  static Buffer take(core::Mat&& m) { return Buffer(Store(std::in_place_index<1>, std::move(m))); }
  static Buffer take(core::Vec&& v) { return Buffer(Store(std::in_place_index<2>, std::move(v))); }
  // n values of indeterminate content.
  static Buffer uninitialized(std::size_t n);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const double* data() const { return const_cast<Buffer*>(this)->data(); }
  double* data();
  const double* begin() const { return data(); }
  const double* end() const { return data() + size(); }
  double operator[](std::size_t i) const { return data()[i]; }
  // The vector itself when it holds one (moved out), otherwise a copy.
  std::vector<double> into_vector() &&;
  // Element-wise ==, so NaN never equals NaN.
  bool operator==(const Buffer& o) const;

 private:
  struct Raw {
    std::unique_ptr<double[]> p;
    std::size_t n = 0;
  };
  using Store = std::variant<std::vector<double>, core::Mat, core::Vec, Raw>;
  explicit Buffer(Store s) : store_(std::move(s)) {}
  Store store_;
};

// What the elements of an array hold, each read once: what a check of their
// values needs when only a header of the array is at hand (its values read
// where the caller holds them, before any copy).
struct Held {
  std::uint64_t finite = 0;  // how many finite values were read
  bool nan = false;
  bool infinite = false;
  // The least and greatest finite value; 0 when none.
  double min = 0.0;
  double max = 0.0;
  // The first finite value below 0 that was read; 0 when none.
  double negative = 0.0;
  // The first element; 0 for none.
  double first = 0.0;

  void add(double x);
  bool non_finite() const { return nan || infinite; }
  // Finite values only, every one of them 0.
  bool all_zero() const { return finite > 0 && !non_finite() && min == 0.0 && max == 0.0; }
  static Held of(std::span<const double> values);
};

// What the elements of a header hold, read where they lie only when a check
// asks (a front end reading its caller's memory): a header's shape is checked
// for nothing, its values for as much as the checks before a refusal need.
class HeldSource {
 public:
  virtual ~HeldSource() = default;
  // Every element held, each read once.
  virtual Held held() const = 0;
  // Whether an element is a NaN or an infinity.
  virtual bool non_finite() const = 0;
  // A vector's elements in their order, as doubles: fills out with elements
  // first, first + 1, ... (for the checks that read them in order).
  virtual void read(std::uint64_t first, std::span<double> out) const = 0;
  // Whether every element is the one value at the same place (a broadcast),
  // and that value.
  virtual std::optional<double> constant() const = 0;
};

// A sequence of doubles, owned or a view of a contiguous buffer that outlives
// the value; or the length alone of a sequence whose values are not there (a
// header, for checks made before an array is copied: reading its values is an
// internal fault; what they hold, as far as checks go, is its Held).
class Floats {
 public:
  Floats() = default;
  static Floats owned(Buffer v) { return Floats(std::in_place_index<0>, std::move(v)); }
  static Floats borrowed(std::span<const double> v) { return Floats(std::in_place_index<1>, v); }
  static Floats header(std::size_t n, Held held = {}) {
    return Floats(std::in_place_index<2>, Length{n, held, nullptr});
  }
  static Floats header(std::size_t n, std::shared_ptr<const HeldSource> source) {
    return Floats(std::in_place_index<2>, Length{n, {}, std::move(source)});
  }

  bool is_view() const { return data_.index() == 1; }
  bool is_header() const { return data_.index() == 2; }
  // What the values hold: the header's (read when asked), or read from the values.
  Held held() const {
    if (!is_header()) return Held::of(span());
    const Length& h = std::get<2>(data_);
    return h.source ? h.source->held() : h.held;
  }
  // A header's reader of its values; none for other vectors and for a header
  // made with its Held alone.
  const HeldSource* header_source() const {
    return is_header() ? std::get<2>(data_).source.get() : nullptr;
  }
  std::span<const double> span() const {
    if (is_view()) return std::get<1>(data_);
    if (is_header()) header_read();
    const Buffer& b = std::get<0>(data_);
    return std::span<const double>(b.data(), b.size());
  }
  std::size_t size() const { return is_header() ? std::get<2>(data_).n : span().size(); }
  const double* data() const { return span().data(); }
  double operator[](std::size_t i) const { return span()[i]; }
  core::VecView column() const { return core::VecView::contiguous(data(), size()); }
  // The owned buffer (moved out), or a copy of a view.
  Buffer into_buffer() &&;
  std::vector<double> into_vector() && { return std::move(*this).into_buffer().into_vector(); }
  Floats into_owned() && { return is_view() || is_header() ? owned(std::vector<double>(span().begin(), span().end())) : std::move(*this); }
  // Element-wise ==, so NaN never equals NaN.
  bool operator==(const Floats& o) const;

 private:
  struct Length {
    std::size_t n = 0;
    Held held;
    std::shared_ptr<const HeldSource> source;
  };
  [[noreturn]] static void header_read();
  using Storage = std::variant<Buffer, std::span<const double>, Length>;
  // Built in place: moving a whole variant in, GCC 12 at -O1 warns of the other
  // alternatives' storage as read uninitialised.
  template <std::size_t I, class T>
  Floats(std::in_place_index_t<I> at, T&& v) : data_(at, std::forward<T>(v)) {}
  Storage data_;
};

// An nrows x ncols matrix of doubles in one of three layouts (tag order fixed).
class Matrix {
 public:
  enum class Layout : std::uint8_t { View = 0, ColMajor = 1, RowMajor = 2 };
  // Owned buffers hold exactly nrows * ncols values; element (i, j) is at
  // i + j * nrows (ColMajor) or i * ncols + j (RowMajor).
  struct Owned {
    std::uint64_t nrows = 0;
    std::uint64_t ncols = 0;
    Buffer data;
  };

  Matrix() : storage_(std::in_place_index<1>) {}
  static Matrix borrowed(const core::MatView& v) {
    return Matrix(std::in_place_index<0>, Borrowed{v, nullptr});
  }
  // A header: a View of stride 0 over `element` (what its elements read as),
  // with the reader of what the real ones hold.
  static Matrix header(const double* element, std::uint64_t nrows, std::uint64_t ncols,
                       std::shared_ptr<const HeldSource> source) {
    return Matrix(std::in_place_index<0>,
                  Borrowed{core::MatView{element, nrows, ncols, 0, 0}, std::move(source)});
  }
  static Matrix col_major(std::uint64_t nrows, std::uint64_t ncols, Buffer data) {
    return Matrix(std::in_place_index<1>, Owned{nrows, ncols, std::move(data)});
  }
  static Matrix row_major(std::uint64_t nrows, std::uint64_t ncols, Buffer data) {
    return Matrix(std::in_place_index<2>, Owned{nrows, ncols, std::move(data)});
  }
  // A new ColMajor copy of a core matrix (columns may be padded: only the
  // first rows values of each column are read).
  static Matrix from_view(const core::Mat& m);
  static Matrix from_view(const core::MatView& v);
  // A ColMajor matrix over the core matrix's own storage, taken over without
  // a copy.
  static Matrix from_owned(core::Mat&& m);
  // A new ColMajor matrix whose (i, j) is data[i * ncols + j]; fewer than
  // nrows * ncols values is an internal fault (panic).
  static Matrix from_row_major(std::span<const double> data, std::uint64_t nrows, std::uint64_t ncols);

  Layout layout() const { return static_cast<Layout>(storage_.index()); }
  std::uint64_t nrows() const;
  std::uint64_t ncols() const;
  const core::MatView* if_view() const {
    const Borrowed* b = std::get_if<0>(&storage_);
    return b != nullptr ? &b->view : nullptr;
  }
  // A header's reader of what its elements hold; none for any other matrix.
  const HeldSource* header_source() const {
    const Borrowed* b = std::get_if<0>(&storage_);
    return b != nullptr ? b->source.get() : nullptr;
  }
  const Owned* if_col_major() const { return std::get_if<1>(&storage_); }
  const Owned* if_row_major() const { return std::get_if<2>(&storage_); }
  // Mutable, so that an owner may move the buffer out; the matrix must then
  // be replaced before it is read again.
  Owned* if_col_major() { return std::get_if<1>(&storage_); }
  Owned* if_row_major() { return std::get_if<2>(&storage_); }

  // Read-only strided view; an owned buffer whose length differs from
  // nrows * ncols (or whose size overflows) is an internal fault (panic).
  core::MatView view() const;
  // A View becomes a ColMajor copy; owned layouts are returned unchanged.
  Matrix into_owned() &&;
  // Elements in column-major order: the ColMajor buffer itself (moved out),
  // otherwise a new buffer. Same length check as view().
  std::vector<double> col_major_data() &&;
  std::vector<double> col_major_data() const&;

  // Same shape and element-wise equal values, whatever the layouts.
  bool operator==(const Matrix& o) const;

 private:
  struct Borrowed {
    core::MatView view;
    std::shared_ptr<const HeldSource> source;
  };
  using Storage = std::variant<Borrowed, Owned, Owned>;
  // Built in place, as Floats is: moving a whole variant in, GCC 12 warns of
  // the other alternatives' storage as read uninitialised.
  template <std::size_t I, class T>
  Matrix(std::in_place_index_t<I> at, T&& v) : storage_(at, std::forward<T>(v)) {}
  Storage storage_;
};

class Value;

// Ordered (name, Value) entries with an optional result-type name. Lookups are
// linear, compare names byte for byte, and the first match wins.
class Record {
 public:
  struct Field;

  Record();
  ~Record();
  Record(const Record&);
  Record(Record&&) noexcept;
  Record& operator=(const Record&);
  Record& operator=(Record&&) noexcept;

  // An empty record typed with a copy of `type_name` (the result-type name).
  static Record typed(std::string_view type_name);

  // Appends (name, value) with no duplicate check; chains.
  Record& with(std::string_view name, Value value) &;
  Record with(std::string_view name, Value value) &&;
  // Appends, or fails with invalid_argument "duplicate key '{}'" and leaves
  // the record unchanged (the value is dropped). Include call.hpp to use it.
  std::expected<void, BindError> push_unique(std::string_view name, Value value);
  // Replaces the value of the first field named `name` in place (it keeps its
  // position), or appends.
  void set(std::string_view name, Value value);
  // Every field value through Value::into_owned; names, order, type kept.
  Record into_owned() &&;

  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  std::vector<Field> fields;
  std::optional<std::string> type_name;

  bool operator==(const Record& o) const;
};

using IntMap = std::vector<std::pair<std::int64_t, double>>;
using IntVec = std::vector<std::int64_t>;
using BoolVec = std::vector<std::uint8_t>;  // 0 or 1, one byte each
using List = std::vector<Value>;

class Value {
 public:
  // Alternative index == ValueKind tag.
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, Text, Floats,
                               Matrix, IntMap, IntVec, BoolVec, Record, List>;

  Value() = default;
  Value(Matrix m) : v_(std::in_place_index<7>, std::move(m)) {}
  Value(Record r) : v_(std::in_place_index<11>, std::move(r)) {}
  Value(Text t) : v_(std::in_place_index<5>, std::move(t)) {}
  Value(Floats f) : v_(std::in_place_index<6>, std::move(f)) {}

  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value integer(std::int64_t i) { return Value(Storage(std::in_place_index<2>, i)); }
  static Value uinteger(std::uint64_t u) { return Value(Storage(std::in_place_index<3>, u)); }
  static Value number(double d) { return Value(Storage(std::in_place_index<4>, d)); }
  static Value str(std::string s) { return Value(Text::owned(std::move(s))); }
  static Value str_view(std::string_view s) { return Value(Text::borrowed(s)); }
  static Value vector(Buffer v) { return Value(Floats::owned(std::move(v))); }
  static Value vector_view(std::span<const double> v) { return Value(Floats::borrowed(v)); }
  static Value intmap(IntMap m) { return Value(Storage(std::in_place_index<8>, std::move(m))); }
  static Value intvec(IntVec v) { return Value(Storage(std::in_place_index<9>, std::move(v))); }
  static Value boolvec(BoolVec v) { return Value(Storage(std::in_place_index<10>, std::move(v))); }
  static Value list(List l) { return Value(Storage(std::in_place_index<12>, std::move(l))); }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }

  // Typed access: nullptr when the kind differs.
  const bool* if_bool() const { return std::get_if<1>(&v_); }
  const std::int64_t* if_int() const { return std::get_if<2>(&v_); }
  const std::uint64_t* if_uint() const { return std::get_if<3>(&v_); }
  const double* if_float() const { return std::get_if<4>(&v_); }
  const Text* if_str() const { return std::get_if<5>(&v_); }
  const Floats* if_vector() const { return std::get_if<6>(&v_); }
  const Matrix* if_matrix() const { return std::get_if<7>(&v_); }
  const IntMap* if_intmap() const { return std::get_if<8>(&v_); }
  const IntVec* if_intvec() const { return std::get_if<9>(&v_); }
  const BoolVec* if_boolvec() const { return std::get_if<10>(&v_); }
  const Record* if_record() const { return std::get_if<11>(&v_); }
  Record* if_record() { return std::get_if<11>(&v_); }
  const List* if_list() const { return std::get_if<12>(&v_); }
  List* if_list() { return std::get_if<12>(&v_); }

  Storage& storage() { return v_; }
  const Storage& storage() const { return v_; }

  // Deep copy; views stay views of the same memory.
  Value clone() const { return *this; }
  // A value that borrows nothing (views copied, recursively).
  Value into_owned() &&;
  // Moves the value out, leaving Null behind.
  Value take() {
    Value out = std::move(*this);
    v_.emplace<0>();
    return out;
  }

  bool operator==(const Value& o) const = default;

 private:
  explicit Value(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

struct Record::Field {
  std::string name;
  Value value;
  bool operator==(const Field&) const = default;
};

// An owned Vector holding a copy.
Value vector_value(std::span<const double> v);
Value vector_value(const core::Vec& v);
// An owned Vector over the column's own storage, taken over without a copy.
Value vector_value(core::Vec&& v);
// An Int of n; n above 2^63 - 1 saturates to 2^63 - 1.
Value saturating_int(std::uint64_t n);
// An IntMap in ascending key order; keys above 2^63 - 1 saturate to 2^63 - 1.
Value intmap_value(const std::map<std::uint64_t, double>& m);
// An IntVec of the counts in order; values above 2^63 - 1 saturate to 2^63 - 1.
Value intvec_value(std::span<const std::uint64_t> v);
// The optional record moved to the heap; absent stays absent (nullptr).
std::unique_ptr<Record> box_optional_record(std::optional<Record> r);
// The core's owned column of the same values; the sequence is released.
core::Vec weights_column(std::vector<double>&& v);

// Conversions. Each returns the value or a detail text without a prefix; the
// caller adds the argument's or field's name.
// Int/UInt to nearest double, Float as is; anything else (Bool too) fails.
std::expected<double, std::string> value_to_number(const Value& v);
// Whether value_to_matrix and value_to_vector take the value, from its kind
// alone: none, or the detail text they refuse it with.
std::optional<std::string> matrix_kind_error(const Value& v);
std::optional<std::string> vector_kind_error(const Value& v);
// Moves the Matrix out of a Matrix value.
std::expected<Matrix, std::string> value_to_matrix(Value&& v);
// Vector passed through (a view stays a view); scalars, IntVec and BoolVec
// become owned vectors.
std::expected<Floats, std::string> value_to_vector(Value&& v);
// Int >= 0, UInt <= 2^63 - 1, or a whole Float in [0, 2^63) (every whole
// float there is exact).
std::expected<std::uint64_t, std::string> value_to_count(const Value& v);
// The text after "got" in messages.
std::string describe_value(const Value& v);

}  // namespace vexlor::bind
