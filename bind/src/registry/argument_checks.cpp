// The checks every call makes before its wrapper runs: the argument names and
// the shapes of the data arrays. Both read only names, kinds and dimensions,
// so they serve the early check of a front end on array headers as well.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "vexlor/bind/precheck.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/weights.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind {

namespace {

// What a matrix header reads as: nothing is stored for its elements, only
// whether one of them is a NaN or an infinity.
const double kHeaderElement = 0.0;
const double kHeaderNonFinite = std::numeric_limits<double>::quiet_NaN();

// The shape of an argument that is an array of the given dimensions (1 or
// 2), or none.
struct Shape {
  bool present = false;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

Shape array_shape(const Record& arguments, std::string_view name, int nd_lo, int nd_hi) {
  const Value* v = arguments.find(name);
  if (v == nullptr) return {};
  if (const Floats* f = v->if_vector(); f != nullptr && nd_lo <= 1) return {true, f->size(), 0};
  if (const Matrix* m = v->if_matrix(); m != nullptr && nd_hi >= 2) {
    return {true, m->nrows(), m->ncols()};
  }
  return {};
}

BindError shape_mismatch(std::string message) {
  return BindError::from_core(core::CoreError::ShapeMismatch{std::move(message)});
}

std::string count_text(std::uint64_t n) { return core::format_count(n); }

}  // namespace

Value vector_header(std::uint64_t n, Held held) { return Value(Floats::header(n, held)); }

Value vector_header(std::uint64_t n, std::shared_ptr<const HeldSource> source) {
  return Value(Floats::header(n, std::move(source)));
}

Value matrix_header(std::uint64_t nrows, std::uint64_t ncols, bool non_finite) {
  const double* element = non_finite ? &kHeaderNonFinite : &kHeaderElement;
  return Value(Matrix::borrowed(core::MatView{element, nrows, ncols, 0, 0}));
}

Value matrix_header(std::uint64_t nrows, std::uint64_t ncols,
                    std::shared_ptr<const HeldSource> source) {
  return Value(Matrix::header(&kHeaderElement, nrows, ncols, std::move(source)));
}

bool holds_non_finite(const Value& v) {
  if (const Floats* f = v.if_vector()) {
    const HeldSource* source = f->header_source();
    return source != nullptr ? source->non_finite() : f->held().non_finite();
  }
  const Matrix* m = v.if_matrix();
  if (m == nullptr || m->nrows() == 0 || m->ncols() == 0) return false;
  if (const HeldSource* source = m->header_source()) return source->non_finite();
  const core::MatView view = m->view();
  if (view.data == &kHeaderElement || view.data == &kHeaderNonFinite) {
    return view.data == &kHeaderNonFinite;
  }
  return !core::find_non_finite(view);
}

BindResult<std::optional<core::WeightsSummary>> weights_summary(const Floats& weights) {
  core::Result<core::WeightsSummary> summary;
  if (const HeldSource* source = weights.header_source()) {
    if (const std::optional<double> value = source->constant()) {
      summary = core::summarize_constant_weights(weights.size(), *value);
    } else {
      summary = core::summarize_weights(
          weights.size(),
          [source](std::uint64_t first, std::span<double> out) { source->read(first, out); });
    }
  } else if (weights.is_header()) {
    return std::nullopt;
  } else {
    const std::span<const double> values = weights.span();
    summary = core::summarize_weights(values.size(), [&](std::uint64_t first, std::span<double> out) {
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
    });
  }
  if (!summary) return bind_fail(BindError::from_core(std::move(summary.error())));
  return *summary;
}

BindStatus check_argument_names(const FunctionSpec& fn, Record& arguments) {
  // Unexpected names are reported before anything about the parameters.
  for (const Record::Field& f : arguments.fields) {
    if (fn.find_param(f.name) == nullptr) {
      return bind_fail(BindError::unexpected_argument(fn.name, f.name));
    }
  }
  for (const ParamSpec& p : fn.params) {
    Value* v = arguments.find(p.name);
    if (v != nullptr && !v->is_null()) continue;
    if (p.def.is_required()) return bind_fail(BindError::missing_argument(fn.name, p.name));
    if (v != nullptr) {
      *v = p.def.make();
    } else {
      arguments.fields.push_back(Record::Field{std::string(p.name), p.def.make()});
    }
  }
  return {};
}

std::optional<BindError> data_shape_error(const FunctionSpec& fn, const Record& arguments) {
  const Shape x = array_shape(arguments, "X", 2, 2);
  const Shape y = array_shape(arguments, "y", 1, 1);
  const ParamSpec* y_param = fn.find_param("Y");
  const bool y_vector_ok = y_param != nullptr && y_param->kind == ParamKind::VecOrMat;
  const Shape big_y = array_shape(arguments, "Y", y_vector_ok ? 1 : 2, 2);
  // The observations: X, y and Y share their rows, and the weights give one per row.
  for (const Shape* other : {&y, &big_y}) {
    if (x.present && other->present && other->rows != x.rows) {
      return BindError::from_core(core::CoreError::DimensionMismatch{x.rows, x.cols, other->rows});
    }
  }
  const Shape gram = array_shape(arguments, "gram", 2, 2);
  if (gram.present && gram.cols != gram.rows) {
    return shape_mismatch(core::fill_template("gram must be square, got {} x {}",
                                              {count_text(gram.rows), count_text(gram.cols)}));
  }
  if (gram.present && big_y.present && big_y.rows != gram.rows) {
    const std::string rows = count_text(big_y.rows), side = count_text(gram.rows);
    return shape_mismatch(core::fill_template("Y has {} rows, gram is {} x {}", {rows, side, side}));
  }
  return std::nullopt;
}

}  // namespace vexlor::bind
