/*
 * Implements the binding layer's value model. Buffer holds doubles in one of four storages, Floats
 * and Matrix hold either borrowed views or owned data, and Record and Value nest these into typed
 * or untyped trees. The into_owned methods replace borrowed views with owned copies. Matrix keeps
 * owned data in column- or row-major order and re-checks on each access that the data length
 * matches its shape. The conversion functions turn a Value into a number, matrix, vector or count,
 * returning an error message instead of a result, and describe_value renders any value for those
 * messages.
 */
#include "vexlor/bind/value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "vexlor/bind/call.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind {

namespace {

// nrows * ncols, or nothing when it overflows 64 bits.
std::optional<std::uint64_t> element_count(std::uint64_t nrows, std::uint64_t ncols) {
  std::uint64_t n = 0;
  // The builtin stores the wrapped product and returns true on overflow, as for 2^32 x 2^32.
  if (__builtin_mul_overflow(nrows, ncols, &n)) return std::nullopt;
  return n;
}

// Panics when nrows x ncols overflows or differs from the stored length, e.g. a 2 x 3 matrix
// holding 5 values.
void check_owned(const Matrix::Owned& m) {
  auto n = element_count(m.nrows, m.ncols);
  if (!n || *n != m.data.size()) {
    core::panic(core::fill_template("assertion failed: matrix data length {} does not match {} x {}",
                                    {std::to_string(m.data.size()), std::to_string(m.nrows),
                                     std::to_string(m.ncols)}));
  }
}

// Reads through the view's accessor column by column, so any source layout comes out column-major:
// a row-major 2 x 2 [a b; c d] yields a, c, b, d.
std::vector<double> copy_col_major(const core::MatView& v) {
  std::vector<double> out;
  // An empty matrix may count 2^59 columns; walking them would never end.
  if (v.rows == 0 || v.cols == 0) return out;
  out.reserve(v.rows * v.cols);
  for (std::size_t j = 0; j < v.cols; ++j) {
    for (std::size_t i = 0; i < v.rows; ++i) out.push_back(v(i, j));
  }
  return out;
}

}  // namespace

// ---- Buffer ---------------------------------------------------------------

Buffer Buffer::uninitialized(std::size_t n) {
  // new double[n] leaves the values unset: the caller writes every one.
  return Buffer(Store(std::in_place_index<3>, Raw{std::unique_ptr<double[]>(new double[n]), n}));
}

// Alternative 3 is the raw array, whose length is stored beside its pointer. Alternatives 1 and 2
// report sizes that are cast to size_t.
std::size_t Buffer::size() const {
  switch (store_.index()) {
    case 0:
      return std::get<0>(store_).size();
    case 1:
      return static_cast<std::size_t>(std::get<1>(store_).size());
    case 2:
      return static_cast<std::size_t>(std::get<2>(store_).size());
    default:
      return std::get<3>(store_).n;
  }
}

double* Buffer::data() {
  switch (store_.index()) {
    case 0:
      return std::get<0>(store_).data();
    case 1:
      return std::get<1>(store_).data();
    case 2:
      return std::get<2>(store_).data();
    default:
      return std::get<3>(store_).p.get();
  }
}

std::vector<double> Buffer::into_vector() && {
  // Only the std::vector alternative is moved out; every other storage is copied element by
  // element.
  if (auto* v = std::get_if<0>(&store_)) return std::move(*v);
  return std::vector<double>(begin(), end());
}

bool Buffer::operator==(const Buffer& o) const {
  // Compares values, not storage, so buffers stored differently but holding equal doubles are
  // equal. A NaN never equals itself, so a buffer holding NaN is unequal even to itself.
  return std::ranges::equal(std::span<const double>(data(), size()),
                            std::span<const double>(o.data(), o.size()));
}

// ---- Floats ---------------------------------------------------------------

void Held::add(double x) {
  // NaN and infinities only set flags. Finite values update min, max and the count, and the first
  // finite value sets both min and max because finite is still zero at that point.
  if (std::isnan(x)) {
    nan = true;
  } else if (std::isinf(x)) {
    infinite = true;
  } else {
    min = finite == 0 ? x : std::min(min, x);
    max = finite == 0 ? x : std::max(max, x);
    // Only the first negative finite value is kept, because once negative is set it no longer
    // equals 0.0. The value -0.0 is not below 0.0, so it is never recorded.
    if (x < 0.0 && negative == 0.0) negative = x;
    ++finite;
  }
}

Held Held::of(std::span<const double> values) {
  Held out;
  // first holds the leading value even when it is NaN or infinite, and stays unset for an empty
  // span.
  if (!values.empty()) out.first = values.front();
  for (const double x : values) out.add(x);
  return out;
}

void Floats::header_read() { core::panic("the values of a vector header were read"); }

Buffer Floats::into_buffer() && {
  // View and header data is not owned here, so its values are copied into a new vector. Only the
  // owned alternative is moved.
  if (is_view() || is_header()) {
    auto s = span();
    return std::vector<double>(s.begin(), s.end());
  }
  return std::move(std::get<0>(data_));
}

bool Floats::operator==(const Floats& o) const { return std::ranges::equal(span(), o.span()); }

// ---- Matrix ---------------------------------------------------------------

Matrix Matrix::from_view(const core::Mat& m) { return from_view(core::MatView::of(m)); }

// Copies any view, whatever its layout, into owned column-major storage.
Matrix Matrix::from_view(const core::MatView& v) { return col_major(v.rows, v.cols, copy_col_major(v)); }

Matrix Matrix::from_owned(core::Mat&& m) {
  const auto nrows = static_cast<std::uint64_t>(m.rows());
  const auto ncols = static_cast<std::uint64_t>(m.cols());
  return col_major(nrows, ncols, Buffer::take(std::move(m)));
}

Matrix Matrix::from_row_major(std::span<const double> data, std::uint64_t nrows, std::uint64_t ncols) {
  auto n = element_count(nrows, ncols);
  // Extra trailing values are ignored: 7 values for a 2 x 3 matrix pass, and the seventh is never
  // read. Too few values, or a product that overflows, panics.
  if (!n || *n > data.size()) {
    core::panic(core::fill_template("index out of range: {} values for a {} x {} matrix",
                                    {std::to_string(data.size()), std::to_string(nrows), std::to_string(ncols)}));
  }
  // from_view copies at once, so the result does not borrow data.
  return from_view(core::MatView::row_major(data.data(), nrows, ncols));
}

std::uint64_t Matrix::nrows() const {
  if (auto* v = if_view()) return v->rows;
  // Alternative 1 holds column-major owned data and alternative 2 row-major owned data.
  return layout() == Layout::ColMajor ? std::get<1>(storage_).nrows : std::get<2>(storage_).nrows;
}

std::uint64_t Matrix::ncols() const {
  if (auto* v = if_view()) return v->cols;
  return layout() == Layout::ColMajor ? std::get<1>(storage_).ncols : std::get<2>(storage_).ncols;
}

core::MatView Matrix::view() const {
  switch (layout()) {
    case Layout::View:
      return *if_view();
    case Layout::ColMajor: {
      const Owned& m = std::get<1>(storage_);
      // Checked on every call, so a length that does not match the shape panics before any view
      // over that data is handed out.
      check_owned(m);
      return core::MatView::col_major(m.data.data(), m.nrows, m.ncols);
    }
    case Layout::RowMajor: {
      const Owned& m = std::get<2>(storage_);
      check_owned(m);
      return core::MatView::row_major(m.data.data(), m.nrows, m.ncols);
    }
  }
  core::panic("matrix layout out of range");
}

Matrix Matrix::into_owned() && {
  // A view becomes an owned column-major copy. Owned matrices move as they are, keeping their
  // layout.
  if (auto* v = if_view()) return from_view(*v);
  return std::move(*this);
}

std::vector<double> Matrix::col_major_data() && {
  // Only column-major owned data can hand its buffer over directly. Row-major data and views are
  // reordered into a copy.
  if (layout() == Layout::ColMajor) {
    Owned& m = std::get<1>(storage_);
    check_owned(m);
    return std::move(m.data).into_vector();
  }
  return copy_col_major(view());
}

std::vector<double> Matrix::col_major_data() const& { return copy_col_major(view()); }

bool Matrix::operator==(const Matrix& o) const {
  // Shapes must match. Elements are then compared through the accessor, so equal values in
  // different layouts compare equal, while any NaN makes the matrices unequal.
  if (nrows() != o.nrows() || ncols() != o.ncols()) return false;
  core::MatView a = view();
  core::MatView b = o.view();
  // Equal-shaped empty matrices are equal without reading any element, the same guard
  // copy_col_major uses.
  if (a.rows == 0 || a.cols == 0) return true;
  for (std::size_t j = 0; j < a.cols; ++j) {
    for (std::size_t i = 0; i < a.rows; ++i) {
      if (!(a(i, j) == b(i, j))) return false;
    }
  }
  return true;
}

// ---- Record ---------------------------------------------------------------

Record::Record() = default;
Record::~Record() = default;
Record::Record(const Record&) = default;
Record::Record(Record&&) noexcept = default;
Record& Record::operator=(const Record&) = default;
Record& Record::operator=(Record&&) noexcept = default;

Record Record::typed(std::string_view type_name) {
  Record r;
  r.type_name = std::string(type_name);
  return r;
}

// Returns a reference so calls can be chained on a named record. No duplicate check is made: a
// repeated name adds a second field, and find only ever returns the first one.
Record& Record::with(std::string_view name, Value value) & {
  fields.push_back(Field{std::string(name), std::move(value)});
  return *this;
}

// The rvalue form returns by value, so a chain on a temporary such as
// Record::typed("T").with(...).with(...) yields the record itself.
Record Record::with(std::string_view name, Value value) && {
  fields.push_back(Field{std::string(name), std::move(value)});
  return std::move(*this);
}

// On a duplicate name, returns the duplicate_key error and leaves the record unchanged.
std::expected<void, BindError> Record::push_unique(std::string_view name, Value value) {
  if (find(name) != nullptr) {
    return bind_fail(BindError::duplicate_key(name));
  }
  fields.push_back(Field{std::string(name), std::move(value)});
  return {};
}

// Replaces the value of the first field with this name in place, keeping its position. Otherwise
// it appends a new field.
void Record::set(std::string_view name, Value value) {
  if (Value* v = find(name)) {
    *v = std::move(value);
    return;
  }
  fields.push_back(Field{std::string(name), std::move(value)});
}

Record Record::into_owned() && {
  for (Field& f : fields) f.value = std::move(f.value).into_owned();
  return std::move(*this);
}

// Searches linearly in insertion order, so the first match wins.
const Value* Record::find(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

Value* Record::find(std::string_view name) {
  for (Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::size_t Record::size() const { return fields.size(); }

// Field order counts: the same fields in a different order make records unequal.
bool Record::operator==(const Record& o) const { return type_name == o.type_name && fields == o.fields; }

// ---- Value ----------------------------------------------------------------

Value Value::into_owned() && {
  // Only kinds that can hold borrowed data are rebuilt, and list items are converted one by one
  // recursively. Every other kind is moved unchanged.
  switch (kind()) {
    case ValueKind::Str:
      return Value(std::move(std::get<5>(v_)).into_owned());
    case ValueKind::Vector:
      return Value(std::move(std::get<6>(v_)).into_owned());
    case ValueKind::Matrix:
      return Value(std::move(std::get<7>(v_)).into_owned());
    case ValueKind::Record:
      return Value(std::move(std::get<11>(v_)).into_owned());
    case ValueKind::List: {
      List items = std::move(std::get<12>(v_));
      for (Value& item : items) item = std::move(item).into_owned();
      return list(std::move(items));
    }
    default:
      return std::move(*this);
  }
}

Value vector_value(std::span<const double> v) { return Value::vector(std::vector<double>(v.begin(), v.end())); }

Value vector_value(const core::Vec& v) {
  return vector_value(std::span<const double>(v.data(), static_cast<std::size_t>(v.size())));
}

Value vector_value(core::Vec&& v) { return Value::vector(Buffer::take(std::move(v))); }

namespace {

// Clamps to the int64 maximum: 2^63 + 5 becomes 2^63 - 1, and smaller values pass unchanged.
std::int64_t saturate_signed(std::uint64_t n) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

}  // namespace

Value saturating_int(std::uint64_t n) { return Value::integer(saturate_signed(n)); }

Value intmap_value(const std::map<std::uint64_t, double>& m) {
  IntMap out;
  out.reserve(m.size());
  // Keys are clamped one by one, so two keys above the int64 maximum both become that maximum and
  // appear twice in the output. The entries keep the map's ascending order.
  for (const auto& [key, value] : m) out.emplace_back(saturate_signed(key), value);
  return Value::intmap(std::move(out));
}

Value intvec_value(std::span<const std::uint64_t> v) {
  IntVec out;
  out.reserve(v.size());
  for (std::uint64_t n : v) out.push_back(saturate_signed(n));
  return Value::intvec(std::move(out));
}

std::unique_ptr<Record> box_optional_record(std::optional<Record> r) {
  if (!r) return nullptr;
  return std::make_unique<Record>(std::move(*r));
}

core::Vec weights_column(std::vector<double>&& v) {
  core::Vec out(static_cast<Eigen::Index>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) out[static_cast<Eigen::Index>(i)] = v[i];
  // Swapping with an empty vector frees v's memory, which clear would keep as capacity.
  std::vector<double>().swap(v);
  return out;
}

// ---- Conversions ----------------------------------------------------------

std::expected<double, std::string> value_to_number(const Value& v) {
  // Integers beyond 2^53 in magnitude may be rounded by the cast.
  if (auto* i = v.if_int()) return static_cast<double>(*i);
  if (auto* u = v.if_uint()) return static_cast<double>(*u);
  if (auto* d = v.if_float()) return *d;
  return std::unexpected("must be a number, got " + describe_value(v));
}

std::optional<std::string> matrix_kind_error(const Value& v) {
  // Scalars are reported as 0-D and vector kinds as 1-D. Any other kind is named through
  // describe_value.
  switch (v.kind()) {
    case ValueKind::Matrix:
      return std::nullopt;
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Float:
      return "must be 2-D, got 0-D";
    case ValueKind::Vector:
    case ValueKind::IntVec:
    case ValueKind::BoolVec:
      return "must be 2-D, got 1-D";
    default:
      return "must be a numeric matrix, got " + describe_value(v);
  }
}

// Scalars and integer or logical vectors also count as vectors. value_to_vector turns a scalar
// into a one-element vector.
std::optional<std::string> vector_kind_error(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Vector:
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Float:
    case ValueKind::IntVec:
    case ValueKind::BoolVec:
      return std::nullopt;
    case ValueKind::Matrix:
      return "must be 1-D, got 2-D";
    default:
      return "must be a numeric vector, got " + describe_value(v);
  }
}

std::expected<Matrix, std::string> value_to_matrix(Value&& v) {
  if (auto error = matrix_kind_error(v)) return std::unexpected(std::move(*error));
  return std::move(std::get<7>(v.storage()));
}

std::expected<Floats, std::string> value_to_vector(Value&& v) {
  if (auto error = vector_kind_error(v)) return std::unexpected(std::move(*error));
  switch (v.kind()) {
    case ValueKind::Vector:
      return std::move(std::get<6>(v.storage()));
    case ValueKind::Bool:
      // true becomes 1.0 and false becomes 0.0.
      return Floats::owned({*v.if_bool() ? 1.0 : 0.0});
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Float:
      // This cannot fail, because only numeric kinds reach this case.
      return Floats::owned({*value_to_number(v)});
    case ValueKind::IntVec: {
      const IntVec& iv = *v.if_intvec();
      std::vector<double> out(iv.size());
      for (std::size_t i = 0; i < iv.size(); ++i) out[i] = static_cast<double>(iv[i]);
      return Floats::owned(std::move(out));
    }
    case ValueKind::BoolVec: {
      const BoolVec& bv = *v.if_boolvec();
      std::vector<double> out(bv.size());
      for (std::size_t i = 0; i < bv.size(); ++i) out[i] = bv[i] ? 1.0 : 0.0;
      return Floats::owned(std::move(out));
    }
    default:
      core::panic("value_to_vector: a kind vector_kind_error accepts is not converted");
  }
}

std::expected<std::uint64_t, std::string> value_to_count(const Value& v) {
  constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // 2^63 is exactly representable as a double.
  constexpr double kTwo63 = 9223372036854775808.0;
  const std::string too_large = "is too large for a count: must be below 2^63, got ";
  if (auto* i = v.if_int()) {
    // A negative int falls through to the general error below.
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  } else if (auto* u = v.if_uint()) {
    if (*u <= kSignedMax) return *u;
    // A whole number all the same: what is wrong is its size.
    return std::unexpected(too_large + describe_value(v));
  } else if (auto* d = v.if_float()) {
    // With 3.0 the result is 3. The values 2.5, -1.0 and NaN fall to the general error, while 1e19
    // is whole but not below 2^63 and gets the too-large message instead.
    if (std::isfinite(*d) && *d == std::trunc(*d) && *d >= 0.0) {
      // Every float this large is whole: below 2^63 it is an exact count.
      if (*d < kTwo63) return static_cast<std::uint64_t>(*d);
      return std::unexpected(too_large + describe_value(v));
    }
  }
  return std::unexpected("must be a non-negative whole number, got " + describe_value(v));
}

namespace {

// Control characters, the line and paragraph separators and the byte-order
// mark would make a message unreadable or change its layout.
bool is_printable(std::uint32_t cp) {
  // Rejects C0 controls, DEL and the C1 range 0x80 to 0x9F.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

// Decodes the string one code point at a time. Quote, backslash and common controls get short
// escapes, other unprintable code points are hex-escaped, and printable ones are copied as their
// original bytes. For example, abc"d is rendered as the string "abc\"d".
std::string describe_string(std::string_view s) {
  std::string out = "the string \"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = core::decode_utf8(s, i, cp);
    // A length of zero means the decode failed. Advancing one byte gives one replacement character
    // per bad byte and keeps the loop moving forward.
    if (len == 0) {
      // Not valid UTF-8: show the replacement character rather than a raw byte.
      core::append_hex_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          out.append(s.substr(i, len));
        } else {
          core::append_hex_escape(out, cp);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return *v.if_bool() ? "true" : "false";
    case ValueKind::Int: return std::to_string(*v.if_int());
    case ValueKind::UInt: return std::to_string(*v.if_uint());
    case ValueKind::Float: return core::format_shortest(*v.if_float());
    case ValueKind::Str: return describe_string(v.if_str()->view());
    // Aggregates are described by kind alone, so a message does not grow with their contents.
    case ValueKind::Vector: return "a vector";
    case ValueKind::Matrix: return "a matrix";
    case ValueKind::IntMap: return "an integer-keyed map";
    case ValueKind::IntVec: return "an integer vector";
    case ValueKind::BoolVec: return "a logical vector";
    case ValueKind::Record: return "a record";
    case ValueKind::List: return "a list";
  }
  // Reached only when kind() returns a value outside the enum.
  core::panic("value kind out of range");
}

}  // namespace vexlor::bind
