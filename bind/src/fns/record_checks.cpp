// Model records checked whole against their schemas, from kinds, dimensions
// and scalars alone.

#include "vexlor/bind/record_checks.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/bind/registry.hpp"
#include "vexlor/core/find_k.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind {
namespace {

using core::fill_template;
using core::format_count;

// Wraps a detail in the common field error, e.g. name "Q" and detail "must be a bool, got …" give
// "model field 'Q' must be a bool, got …", reported as an invalid argument.
BindError field_error(std::string_view name, std::string_view detail) {
  return BindError::invalid_argument(fill_template("model field '{}' {}", {name, detail}));
}

// Builds the usual "must be X, got Y" detail, with Y taken from describe_value, so every kind
// error names what was actually passed.
std::string got(std::string_view what, const Value& v) {
  return fill_template("must be {}, got {}", {what, describe_value(v)});
}

// The detail text of a value that is not of the schema type, or none. The
// texts are those of the converters where one reads the type.
std::optional<std::string> kind_detail(const Value& v, std::string_view type) {
  const ValueKind kind = v.kind();
  // Matrix kind checking is left wholly to matrix_kind_error; its text, or its absence, is the
  // answer.
  if (type == "mat") return matrix_kind_error(v);
  if (type == "vec") {
    // A number reads as a vector of one (a model of one component may hold
    // its Q as a number); a bool is no number here.
    if (kind == ValueKind::Bool || kind == ValueKind::BoolVec) return got("a numeric vector", v);
    return vector_kind_error(v);
  }
  // Here and for i64, the converter's own error text is the detail. A value passes exactly when it
  // converts.
  if (type == "f64") {
    auto x = value_to_number(v);
    if (x) return std::nullopt;
    return x.error();
  }
  if (type == "i64") {
    auto n = value_to_count(v);
    if (n) return std::nullopt;
    return n.error();
  }
  // Only a signed integer that is not negative, or any unsigned integer, passes. For example, -1
  // is refused, and so is any value of another kind.
  if (type == "u64") {
    if ((v.if_int() != nullptr && *v.if_int() >= 0) || v.if_uint() != nullptr) return std::nullopt;
    return got("a whole number in [0, 2^64)", v);
  }
  if (type == "bool") {
    if (kind == ValueKind::Bool) return std::nullopt;
    return got("a bool", v);
  }
  if (type == "str") {
    if (kind == ValueKind::Str) return std::nullopt;
    return got("a string", v);
  }
  if (type == "intmap") {
    // An empty dict arrives as an empty record.
    const Record* r = v.if_record();
    // An untyped empty record counts as an empty integer-keyed map. A typed or non-empty record
    // does not.
    if (kind == ValueKind::IntMap || (r != nullptr && r->empty() && !r->type_name)) {
      return std::nullopt;
    }
    return got("an integer-keyed map", v);
  }
  if (type == "intvec") {
    if (kind == ValueKind::IntVec) return std::nullopt;
    return got("an integer vector", v);
  }
  if (type == "boolvec") {
    // A list of bools arrives as a list, an empty one as an integer vector.
    bool ok = kind == ValueKind::BoolVec || (v.if_intvec() != nullptr && v.if_intvec()->empty());
    if (const List* items = v.if_list()) {
      ok = true;
      for (const Value& item : *items) ok = ok && item.kind() == ValueKind::Bool;
    }
    if (ok) return std::nullopt;
    return got("a logical vector", v);
  }
  // Any untyped record of named values passes, whatever its fields hold. Typed records are
  // refused.
  if (type == "args") {
    const Record* r = v.if_record();
    if (r != nullptr && !r->type_name) return std::nullopt;
    return got("a record of named values (a dict / named list)", v);
  }
  // A matrix passes outright. Anything else is judged, and worded, by the vector rule.
  if (type == "vec_or_mat") {
    if (kind == ValueKind::Matrix) return std::nullopt;
    return kind_detail(v, "vec");
  }
  if (type == "f64_or_vec") return kind_detail(v, "vec");
  // Only the container kind is checked here; the items after "list:" are not looked at.
  if (type.starts_with("list:")) {
    if (kind == ValueKind::List) return std::nullopt;
    return got("a list", v);
  }
  // Schema types come from the registry's own schemas, so an unknown one means schema and checker
  // disagree. It panics rather than blaming the caller.
  core::panic(fill_template("record check: no rule for schema type {}", {type}));
}

// Declared ahead because check_nested and check_fields call each other when records nest.
BindStatus check_fields(const Record& record, const ResultTypeSpec& spec, std::string_view prefix);

// Splits on '|', keeping empty pieces. For "A|B": bar=1 gives "A", then at=2 and bar=npos gives
// the rest, "B". A string without a bar yields itself alone.
std::vector<std::string_view> type_names(std::string_view types) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t bar = types.find('|', at);
    out.push_back(types.substr(at, bar == std::string_view::npos ? bar : bar - at));
    if (bar == std::string_view::npos) return out;
    at = bar + 1;
  }
}

// Schema names are taken from schemas themselves, so a missing one is a registry fault and panics.
const ResultTypeSpec& schema_of(std::string_view type) {
  const ResultTypeSpec* spec = find_result_type(type);
  if (spec == nullptr) core::panic(fill_template("record check: no schema {}", {type}));
  return *spec;
}

// The schema a record field of one of `types` ("A" or "A|B") is read as: a
// typed record must carry one of their names; an untyped one is read as the
// first whose required fields it has, else as the first. None for a typed
// record of another type.
const ResultTypeSpec* nested_schema(const Record& r, std::string_view types) {
  const std::vector<std::string_view> names = type_names(types);
  for (std::string_view t : names) {
    const ResultTypeSpec& spec = schema_of(t);
    bool fits = true;
    if (r.type_name) {
      fits = *r.type_name == t;
    } else {
      // A nullable field never disqualifies a schema. A required field counts as present even if
      // it holds null, because only find is tested.
      for (const FieldSpec& f : spec.fields) {
        fits = fits && (f.nullable || r.find(f.name) != nullptr);
      }
    }
    if (fits) return &spec;
  }
  // A typed record that matched none of the names yields null. An untyped record that fits none
  // falls back to the first schema, so its missing fields are reported against that one.
  return r.type_name ? nullptr : &schema_of(names.front());
}

BindStatus check_values(const Record& record, std::string_view type, const std::string& prefix);

BindStatus check_nested(const Value& v, std::string_view types, const std::string& name) {
  const Record* r = v.if_record();
  // A value that is not a record gets no schema and so takes the error path below.
  const ResultTypeSpec* chosen = r != nullptr ? nested_schema(*r, types) : nullptr;
  if (chosen == nullptr) {
    std::string wanted;
    for (std::string_view t : type_names(types)) {
      wanted += (wanted.empty() ? "" : " or ") + std::string(t);
    }
    // When r is non-null, chosen can be null only for a typed record, so type_name holds a value
    // here. The message reads, for example, "must be a A or B, got a C".
    const std::string got_text = r != nullptr ? "a " + *r->type_name : describe_value(v);
    return bind_fail(field_error(name, fill_template("must be a {}, got {}", {wanted, got_text})));
  }
  // The dotted prefix makes nested errors name their path, such as "selection_result.n_eff". Kinds
  // are checked before values, because check_values reads fields it assumes present and of their
  // kinds.
  VEXLOR_RETURN_IF_ERROR(check_fields(*r, *chosen, name + "."));
  return check_values(*r, chosen->name, name + ".");
}

BindStatus check_fields(const Record& record,
                        const ResultTypeSpec& spec,
                        std::string_view prefix) {
  // Fields are checked in schema order, and the first failure is returned. Record fields that the
  // schema does not list are never looked at.
  for (const FieldSpec& f : spec.fields) {
    const std::string name = std::string(prefix) + std::string(f.name);
    const Value* v = record.find(f.name);
    // An absent field and a null one are treated alike when nullable. Otherwise each gets its own
    // message.
    if (v == nullptr || v->is_null()) {
      if (f.nullable) continue;
      if (v == nullptr) {
        return bind_fail(
            BindError::invalid_argument(fill_template("model is missing field '{}'", {name})));
      }
      return bind_fail(
          BindError::invalid_argument(fill_template("model field '{}' is null", {name})));
    }
    // substr(7) strips the "record:" prefix, leaving "A" or "A|B" for the nested check.
    if (f.type.starts_with("record:")) {
      VEXLOR_RETURN_IF_ERROR(check_nested(*v, f.type.substr(7), name));
    } else if (auto detail = kind_detail(*v, f.type)) {
      return bind_fail(field_error(name, *detail));
    }
  }
  return {};
}

BindStatus value_fail(const std::string& name, std::string_view what, const Value& v) {
  return bind_fail(field_error(name, got(what, v)));
}

// A name among `names`, else the field's error.
BindStatus one_of(const Record& record,
                  const std::string& prefix,
                  std::string_view field,
                  std::string_view what,
                  bool (*known)(std::string_view)) {
  const Value* v = record.find(field);
  // An absent or null field passes. A present one is read with if_str unchecked, so this relies on
  // the schema check having already made it a string.
  if (v == nullptr || v->is_null() || known(v->if_str()->view())) return {};
  return value_fail(prefix + std::string(field), what, *v);
}

bool is_test_method(std::string_view name) { return parse_test_method(name).has_value(); }
bool is_selector(std::string_view name) {
  // Only these three selectors are accepted, each compared by its printed name.
  for (core::KSelector s : {core::KSelector::R2Se, core::KSelector::R2Max, core::KSelector::Bic}) {
    if (name == core::k_selector_name(s)) return true;
  }
  return false;
}

// The values of a selection record that its kinds do not settle: an
// effective number of rows of at least 1, a level in (0, 1), p-values in
// [0, 1] (NaN for a component the search did not test, but a sequential
// search tests the first), known method names. Read through Held, so that a
// header of the p-values serves as well as the values.
BindStatus check_values(const Record& record, std::string_view type, const std::string& prefix) {
  const bool sequence = type == "FindKSequenceResult";
  // Other record types have no value rules and pass.
  if (!sequence && type != "FindKOptimalResult") return {};
  // n_eff and alpha are read without null checks. This relies on check_fields having already
  // confirmed them present and numeric.
  const Value& n_eff = *record.find("n_eff");
  const double n = *value_to_number(n_eff);
  // This test runs before the range test because NaN < 1.0 is false, so a NaN n_eff would
  // otherwise pass as at least 1.
  if (!std::isfinite(n)) return bind_fail(BindError::from_core(core::CoreError::NonFiniteInput{}));
  if (n < 1.0) return value_fail(prefix + "n_eff", "\u2265 1", n_eff);
  if (sequence) {
    const Value& alpha = *record.find("alpha");
    const double level = *value_to_number(alpha);
    // The negated form also refuses NaN, since both comparisons are false for it. For example,
    // 0.05 passes while 0 and 1 fail.
    if (!(level > 0.0 && level < 1.0)) return value_fail(prefix + "alpha", "in (0, 1)", alpha);
    VEXLOR_RETURN_IF_ERROR(one_of(record, prefix, "test_method", "a test method", is_test_method));
  } else {
    VEXLOR_RETURN_IF_ERROR(one_of(record, prefix, "selector", "a selector", is_selector));
    VEXLOR_RETURN_IF_ERROR(one_of(record, prefix, "diagnostic", "a test method", is_test_method));
  }
  if (const Value* p = record.find("pvalues"); p != nullptr && !p->is_null()) {
    const Held held = held_of_field(*p);
    // An infinite entry, an entry below 0 or above 1, or, for a sequential search only, a NaN
    // first entry fails the check. NaN elsewhere is allowed.
    if (held.infinite || held.min < 0.0 || held.max > 1.0 || (sequence && std::isnan(held.first))) {
      return value_fail(prefix + "pvalues",
                        "p-values in [0, 1] (NaN only for a component not tested)", *p);
    }
  }
  return {};
}

BindStatus check_schema(const Record& fields, std::string_view type) {
  // The empty prefix makes top-level field names appear bare in messages.
  return check_fields(fields, schema_of(type), "");
}

// Fields that the schema check has seen: present unless nullable.
const Value* present(const Record& fields, std::string_view name) {
  return find_arg(&fields, name);
}
// dims and count dereference unchecked, so they are only for fields the schema makes required and
// checks for kind.
Dims dims(const Record& fields, std::string_view name) { return dims_of(*present(fields, name)); }
std::uint64_t count(const Record& fields, std::string_view name) {
  return *value_to_count(*present(fields, name));
}

// Fills a two-count template, such as "has {} columns, W has {}", with formatted counts.
std::unexpected<BindError> shape_fail(std::string_view tmpl, std::uint64_t a, std::uint64_t b) {
  return bind_fail(
      BindError::invalid_argument(fill_template(tmpl, {format_count(a), format_count(b)})));
}

// A scalar must be finite, as the data are.
BindStatus finite(const Record& fields, std::string_view name) {
  // A non-finite scalar is reported with the core's non-finite error, the same one that non-finite
  // data gets.
  if (!std::isfinite(*value_to_number(*present(fields, name)))) {
    return bind_fail(BindError::from_core(core::CoreError::NonFiniteInput{}));
  }
  return {};
}

// An optional keep of a sparse fit: at least 1 and at most the columns it
// chooses from.
BindStatus check_keep(const Record& fields,
                      std::string_view name,
                      std::uint64_t limit,
                      std::string_view limit_tmpl) {
  const Value* v = present(fields, name);
  // An absent keep is allowed.
  if (v == nullptr) return {};
  const std::uint64_t keep = *value_to_count(*v);
  if (keep == 0) {
    return bind_fail(BindError::invalid_argument(
        fill_template("model field '{}' must be \u2265 1, got 0", {name})));
  }
  // For example, keep=5 with a limit of 4 rows gives "model field 'keep' is 5, W has 4 rows".
  if (keep > limit) {
    return bind_fail(BindError::invalid_argument(
        fill_template(limit_tmpl, {name, format_count(keep), format_count(limit)})));
  }
  return {};
}

// Lists, bool vectors and integer vectors count their items. Anything else counts dims_of rows, so
// a number counts 1 and a matrix counts its rows.
std::uint64_t entries(const Value& v) {
  if (const List* items = v.if_list()) return items->size();
  if (const BoolVec* flags = v.if_boolvec()) return flags->size();
  if (const IntVec* ints = v.if_intvec()) return ints->size();
  return dims_of(v).rows;
}

}  // namespace

Dims dims_of(const Value& v) {
  // A vector reports 0 columns, not 1, and a scalar reports one row. Any other kind gives a
  // default Dims.
  if (const Matrix* m = v.if_matrix()) return {m->nrows(), m->ncols()};
  if (const Floats* f = v.if_vector()) return {f->size(), 0};
  if (const IntVec* ints = v.if_intvec()) return {ints->size(), 0};
  if (v.if_int() != nullptr || v.if_uint() != nullptr || v.if_float() != nullptr) return {1, 0};
  return {};
}

BindStatus check_pls1_record(const Record& fields) {
  // The order matters: the schema check first guarantees every field read below exists with the
  // right kind.
  VEXLOR_RETURN_IF_ERROR(check_schema(fields, "PLS1Result"));
  VEXLOR_RETURN_IF_ERROR(finite(fields, "intercept"));
  VEXLOR_RETURN_IF_ERROR(finite(fields, "n_eff"));
  // An effective number of rows: 1 at the least (a fit asks k + 1).
  if (const Value* n_eff = present(fields, "n_eff"); *value_to_number(*n_eff) < 1.0) {
    return bind_fail(field_error("n_eff", got("\u2265 1", *n_eff)));
  }
  // W fixes p (rows) and k (columns). Every other shape is compared to it.
  const Dims w = dims(fields, "W");
  const std::uint64_t p = w.rows, k = w.cols;
  const Dims t = dims(fields, "T");
  if (t.cols != k) return shape_fail("model field 'T' has {} columns, W has {}", t.cols, k);
  const Dims loadings = dims(fields, "P");
  if (loadings.cols != k) {
    return shape_fail("model field 'P' has {} columns, W has {}", loadings.cols, k);
  }
  if (loadings.rows != p) {
    return shape_fail("model field 'P' has {} rows, W has {} rows", loadings.rows, p);
  }
  // A Q held as a number has one row, so it matches only k = 1.
  if (const std::uint64_t q = dims(fields, "Q").rows; q != k) {
    return shape_fail("model field 'Q' has length {}, W has {}", q, k);
  }
  for (std::string_view name : {"coef", "beta"}) {
    if (const std::uint64_t len = dims(fields, name).rows; len != p) {
      return bind_fail(BindError::invalid_argument(
          fill_template("model field '{}' has length {}, W has {} rows",
                        {name, format_count(len), format_count(p)})));
    }
  }
  if (const std::uint64_t k_used = count(fields, "k_used"); k_used != k) {
    return shape_fail("model field 'k_used' is {}, W has {}", k_used, k);
  }
  // Weights are per observation, so their length must match T's rows, not W's.
  if (const Value* weights = present(fields, "weights")) {
    if (const std::uint64_t len = dims_of(*weights).rows; len != t.rows) {
      return shape_fail("model field 'weights' has length {}, T has {} rows", len, t.rows);
    }
  }
  VEXLOR_RETURN_IF_ERROR(check_keep(fields, "keep", p, "model field '{}' is {}, W has {} rows"));
  // A rotation spec must hold a k x k R. Its fields are looked up inside the nested record.
  if (const Value* spec = present(fields, "rotation_spec")) {
    const Dims r = dims(*spec->if_record(), "R");
    if (r.rows != k) {
      return shape_fail("model field 'rotation_spec.R' has {} rows, W has {}", r.rows, k);
    }
    if (r.cols != k) {
      return shape_fail("model field 'rotation_spec.R' has {} columns, W has {}", r.cols, k);
    }
  }
  return {};
}

Value rebuilt_selection_result(const Record& model) {
  const Value* v = model.find("selection_result");
  // An absent or null selection gives null in the rebuilt result.
  if (v == nullptr || v->is_null()) return Value::null();
  std::string_view types;
  // The allowed types are read from the PLS1Result schema's own selection_result field, so this
  // stays in step with what check_nested accepted.
  for (const FieldSpec& f : schema_of("PLS1Result").fields) {
    if (f.name == "selection_result") types = f.type.substr(std::string_view("record:").size());
  }
  // Dereferenced unchecked: the record check already chose a schema for this record.
  const ResultTypeSpec& spec = *nested_schema(*v->if_record(), types);
  Record out = Record::typed(spec.name);
  for (const FieldSpec& f : spec.fields) {
    const Value* field = v->if_record()->find(f.name);
    // Fields the schema lists but the record lacks become null. Present ones are cloned into owned
    // values, so nothing borrowed outlives the call.
    Value value = field != nullptr ? field->clone().into_owned() : Value::null();
    // An empty dict arrives as an empty record.
    if (f.type == "intmap" && value.if_record() != nullptr) value = Value::intmap({});
    // Fields are added in schema order. Fields the caller added beyond the schema are dropped.
    out.with(f.name, std::move(value));
  }
  return Value(std::move(out));
}

BindStatus check_pls3_record(const Record& fields) {
  VEXLOR_RETURN_IF_ERROR(check_schema(fields, "PLS3Result"));
  // k_used, not a matrix, sets the component count here. Both sides are measured against it.
  const std::uint64_t k = count(fields, "k_used");
  // The transform's own checks of a side, in its order and words.
  auto side = [&](std::string_view saliences_name,
                  std::string_view saliences,
                  std::string_view mean,
                  std::string_view scale,
                  std::string_view moments) -> BindResult<std::uint64_t> {
    // Returns the side's row count (p for U, q for V), after checking the salience columns against
    // k and the mean and scale lengths against the salience rows.
    const Dims s = dims(fields, saliences_name);
    if (s.cols != k) {
      return bind_fail(BindError::from_core(core::CoreError::ShapeMismatch{
          fill_template("model {} has {} columns, k_used is {}",
                        {saliences, format_count(s.cols), format_count(k)})}));
    }
    const std::uint64_t mean_len = dims(fields, mean).rows, scale_len = dims(fields, scale).rows;
    if (mean_len != s.rows || scale_len != s.rows) {
      return bind_fail(BindError::from_core(core::CoreError::ShapeMismatch{fill_template(
          "model {} have lengths {}/{}, expected {}",
          {moments, format_count(mean_len), format_count(scale_len), format_count(s.rows)})}));
    }
    return s.rows;
  };
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t p,
                          side("U", "u_saliences", "X_mean", "X_scale", "x_mean/x_scale"));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t q,
                          side("V", "v_saliences", "Y_mean", "Y_scale", "y_mean/y_scale"));
  // The error messages name U for k, since U has just been checked to have k columns.
  if (const std::uint64_t len = dims(fields, "singular_values").rows; len != k) {
    return shape_fail("model field 'singular_values' has length {}, U has {}", len, k);
  }
  const Dims xs = dims(fields, "x_scores"), ys = dims(fields, "y_scores");
  if (xs.cols != k) {
    return shape_fail("model field 'x_scores' has {} columns, U has {}", xs.cols, k);
  }
  if (ys.cols != k) {
    return shape_fail("model field 'y_scores' has {} columns, U has {}", ys.cols, k);
  }
  // X and Y scores describe the same observations, so their row counts must agree.
  if (ys.rows != xs.rows) {
    return shape_fail("model field 'y_scores' has {} rows, x_scores has {} rows", ys.rows, xs.rows);
  }
  VEXLOR_RETURN_IF_ERROR(check_keep(fields, "keep_X", p, "model field '{}' is {}, U has {} rows"));
  VEXLOR_RETURN_IF_ERROR(check_keep(fields, "keep_Y", q, "model field '{}' is {}, V has {} rows"));
  // These optional per-component fields may be lists or vectors. entries counts them either way,
  // and each must have exactly k entries.
  for (std::string_view name : {"converged", "n_iter"}) {
    const Value* v = present(fields, name);
    if (v == nullptr) continue;
    if (const std::uint64_t len = entries(*v); len != k) {
      return bind_fail(BindError::invalid_argument(fill_template(
          "model field '{}' has length {}, U has {}", {name, format_count(len), format_count(k)})));
    }
  }
  return {};
}

}  // namespace vexlor::bind
