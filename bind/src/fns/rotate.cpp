// Wrappers of the rotation family: rotate (a loading matrix or a fitted PLS1
// model) and pls1_rotation_stability, with their result records RotateResult,
// RotationSpec and RotationStabilityResult.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fns/fns.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/bind/registry.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/rotation_stability.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/varimax.hpp"

namespace vexlor::bind::fns {
namespace {

constexpr std::string_view kVarimax = "varimax";

// The effective options, all three always present.
Record rotation_args_record(const RotationOpts& opts) {
  Record r;
  r.with("max_iter", saturating_int(opts.max_iter))
      .with("tol", Value::number(opts.tol))
      .with("kaiser_normalize", Value::boolean(opts.kaiser_normalize));
  return r;
}

struct RotatedMatrix {
  Record spec;  // RotationSpec
  core::Mat w_rot;
  core::Mat r;
};

BindResult<RotatedMatrix> rotate_matrix(const core::MatView& w,
                                        std::string_view method,
                                        const std::optional<core::MatView>& l,
                                        const Record* args) {
  if (method != kVarimax) {
    return bind_fail(
        BindError::from_core(core::CoreError::RotationMethodNotImplemented{std::string(method)}));
  }
  auto opts = parse_varimax_args(args);
  if (!opts) return bind_fail(std::move(opts.error()));
  auto rotation = core::varimax_rotate(w, *opts, l);
  if (!rotation) return bind_fail(BindError::from_core(std::move(rotation.error())));

  Record spec = Record::typed("RotationSpec");
  spec.with("method", Value::str(std::string(method)))
      .with("args", Value(rotation_args_record(*opts)))
      .with("R", Value(Matrix::from_view(rotation->R)))
      .with("sweeps", saturating_int(rotation->sweeps))
      .with("V_converged", Value::number(rotation->V_converged))
      .with("L_was_provided", Value::boolean(l.has_value()));
  return RotatedMatrix{std::move(spec), std::move(rotation->W_rot), std::move(rotation->R)};
}

BindError shape_error(std::string_view tmpl, std::uint64_t a, std::uint64_t b) {
  return BindError::invalid_argument(
      core::fill_template(tmpl, {core::format_count(a), core::format_count(b)}));
}

BindResult<CallOutput> rotate_model(Record model,
                                    std::string_view method,
                                    const std::optional<core::MatView>& l,
                                    const Record* args) {
  if (const Value* spec = model.find("rotation_spec"); spec != nullptr && !spec->is_null()) {
    return bind_fail(BindError::from_core(core::CoreError::AlreadyRotated{}));
  }
  auto fitted = read_pls1_model(model);
  if (!fitted) return bind_fail(std::move(fitted.error()));
  const core::Mat& w = fitted->W;
  const auto k = static_cast<std::uint64_t>(w.cols());
  const auto p = static_cast<std::uint64_t>(w.rows());
  const auto t_cols = static_cast<std::uint64_t>(fitted->T.cols());
  const auto p_cols = static_cast<std::uint64_t>(fitted->P.cols());
  const auto p_rows = static_cast<std::uint64_t>(fitted->P.rows());
  const auto q_len = static_cast<std::uint64_t>(fitted->Q.size());
  if (t_cols != k)
    return bind_fail(shape_error("model field 'T' has {} columns, W has {}", t_cols, k));
  if (p_cols != k)
    return bind_fail(shape_error("model field 'P' has {} columns, W has {}", p_cols, k));
  if (p_rows != p)
    return bind_fail(shape_error("model field 'P' has {} rows, W has {} rows", p_rows, p));
  if (q_len != k)
    return bind_fail(shape_error("model field 'Q' has length {}, W has {}", q_len, k));

  auto rotated = rotate_matrix(core::MatView::of(w), method, l, args);
  if (!rotated) return bind_fail(std::move(rotated.error()));
  const core::MatView r = core::MatView::of(rotated->r);
  core::Mat t_rot = core::matmul(core::MatView::of(fitted->T), r, core::Par::Sequential);
  core::Mat p_rot = core::matmul(core::MatView::of(fitted->P), r, core::Par::Sequential);
  core::Mat q_rot = core::matmul(
      core::transposed(r), core::MatView::col_major(fitted->Q.data(), k, 1), core::Par::Sequential);

  model.type_name = "PLS1Result";
  model.set("T", Value(Matrix::from_owned(std::move(t_rot))));
  model.set("P", Value(Matrix::from_owned(std::move(p_rot))));
  model.set("W", Value(Matrix::from_owned(std::move(rotated->w_rot))));
  model.set("Q", vector_value(std::span<const double>(q_rot.data(), k)));
  model.set("rotation_spec", Value(std::move(rotated->spec)));

  // Exactly the schema's fields in its order; fields the caller added are
  // dropped, missing ones are Null, and nothing borrowed outlives the call.
  const ResultTypeSpec* schema = find_result_type("PLS1Result");
  if (schema == nullptr) core::panic("rotate: no PLS1Result schema");
  Record out = Record::typed("PLS1Result");
  for (const FieldSpec& field : schema->fields) {
    Value* v = model.find(field.name);
    out.with(field.name, v != nullptr ? std::move(*v).take().into_owned() : Value::null());
  }
  return CallOutput{{}, Value(std::move(out))};
}

Record build_rotation_stability_result(core::RotationStabilityOutput&& out) {
  List per_axis;
  per_axis.reserve(out.variance_ratio_per_axis.size());
  for (const core::IntervalSummary& axis : out.variance_ratio_per_axis) {
    per_axis.push_back(build_ci_scalar(axis));
  }
  Record r = Record::typed("RotationStabilityResult");
  r.with("method", Value::str(std::string(kVarimax)))
      .with("n_boot", saturating_int(out.n_boot))
      .with("m", saturating_int(out.m))
      .with("m_rate", Value::number(out.m_rate))
      .with("level", Value::number(out.level))
      .with("seed", Value::uinteger(out.seed))
      .with("variance_ratio", build_ci_scalar(out.variance_ratio))
      .with("variance_ratio_per_axis", Value::list(std::move(per_axis)))
      .with("variance_unrot", Value::number(out.variance_unrot))
      .with("variance_rot", Value::number(out.variance_rot))
      .with("variance_unrot_per_axis", vector_value(std::move(out.variance_unrot_per_axis)))
      .with("variance_rot_per_axis", vector_value(std::move(out.variance_rot_per_axis)))
      .with("degenerate_baseline", Value::boolean(out.degenerate_baseline))
      .with("n_boot_finite", saturating_int(out.n_boot_finite))
      .with("n_eff", Value::number(out.n_eff));
  return r;
}

}  // namespace

BindResult<CallOutput> rotate(CallArgs& args) {
  Value target = take_raw(args, "model_or_W");
  auto method = take_optional_string(args, "method");
  if (!method) return bind_fail(std::move(method.error()));
  auto l = take_optional_matrix(args, "L");
  if (!l) return bind_fail(std::move(l.error()));
  auto rotation_args = take_optional_record(args, "args");
  if (!rotation_args) return bind_fail(std::move(rotation_args.error()));
  if (auto ok = finish_args(args); !ok) return bind_fail(std::move(ok.error()));

  const std::optional<core::MatView> l_view = optional_view(*l);
  if (const Matrix* w = target.if_matrix()) {
    auto rotated = rotate_matrix(w->view(), *method, l_view, args_ptr(*rotation_args));
    if (!rotated) return bind_fail(std::move(rotated.error()));
    Record result = Record::typed("RotateResult");
    result.with("W_rot", Value(Matrix::from_owned(std::move(rotated->w_rot))))
        .with("spec", Value(std::move(rotated->spec)));
    return CallOutput{{}, Value(std::move(result))};
  }
  if (target.if_record() != nullptr) {
    auto model = check_model_type(std::move(target), "PLS1Result", "rotate() first arg");
    if (!model) return bind_fail(std::move(model.error()));
    return rotate_model(std::move(*model), *method, l_view, args_ptr(*rotation_args));
  }
  return bind_fail(BindError::invalid_argument(core::fill_template(
      "rotate() first arg must be a PLS1Result or a matrix, got {}", {describe_value(target)})));
}

BindResult<CallOutput> pls1_rotation_stability(CallArgs& args) {
  auto x = take_matrix(args, "X");
  if (!x) return bind_fail(std::move(x.error()));
  auto y = take_y(args);
  if (!y) return bind_fail(std::move(y.error()));
  auto k = take_count(args, "k");
  if (!k) return bind_fail(std::move(k.error()));
  auto rotation_method = take_optional_string(args, "rotation_method");
  if (!rotation_method) return bind_fail(std::move(rotation_method.error()));
  auto rotation_args = take_optional_record(args, "rotation_args");
  if (!rotation_args) return bind_fail(std::move(rotation_args.error()));
  auto l = take_optional_matrix(args, "L");
  if (!l) return bind_fail(std::move(l.error()));
  auto n_boot = take_optional_count(args, "n_boot");
  if (!n_boot) return bind_fail(std::move(n_boot.error()));
  auto m_rate = take_optional_number(args, "m_rate");
  if (!m_rate) return bind_fail(std::move(m_rate.error()));
  auto level = take_optional_number(args, "level");
  if (!level) return bind_fail(std::move(level.error()));
  auto pre_standardized = take_bool(args, "pre_standardized");
  if (!pre_standardized) return bind_fail(std::move(pre_standardized.error()));
  auto seed = take_seed(args);
  if (!seed) return bind_fail(std::move(seed.error()));
  auto verbose = take_bool(args, "verbose");
  if (!verbose) return bind_fail(std::move(verbose.error()));
  auto weights = take_weights(args);
  if (!weights) return bind_fail(std::move(weights.error()));
  auto max_skip_rate = take_optional_number(args, "max_skip_rate");
  if (!max_skip_rate) return bind_fail(std::move(max_skip_rate.error()));
  if (auto ok = finish_args(args); !ok) return bind_fail(std::move(ok.error()));

  if (*rotation_method != kVarimax) {
    return bind_fail(BindError{
        "rotation_method_not_implemented",
        core::fill_template("rotation_method '{}' not implemented in v0.x", {*rotation_method}),
        {}});
  }
  auto rotation = parse_varimax_args(args_ptr(*rotation_args));
  if (!rotation) return bind_fail(std::move(rotation.error()));

  const core::RotationStabilityOpts dflt;
  const core::RotationStabilityOpts opts{
      .seed = *seed,
      .n_boot = n_boot->value_or(dflt.n_boot),
      .m_rate = m_rate->value_or(dflt.m_rate),
      .level = level->value_or(dflt.level),
      .max_skip_rate = max_skip_rate->value_or(dflt.max_skip_rate),
      .pre_standardized = *pre_standardized,
      .verbose = *verbose};
  auto out = core::run_in_pool(core::run_rotation_stability,
                               x->view(),
                               y->column(),
                               *k,
                               optional_view(*l),
                               optional_column(*weights),
                               *rotation,
                               opts);
  if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
  return CallOutput{{}, Value(build_rotation_stability_result(std::move(*out)))};
}

}  // namespace vexlor::bind::fns
