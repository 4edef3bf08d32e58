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
#include "vexlor/bind/precheck.hpp"
#include "vexlor/bind/registry.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/rotation_stability.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/varimax.hpp"

namespace vexlor::bind::fns {
namespace {

// The only rotation method either entry point accepts.
constexpr std::string_view kVarimax = "varimax";

// The effective options, all three always present.
Record rotation_args_record(const RotationOpts& opts) {
  Record r;
  // Integer options go through saturating_int, so an oversized count is stored saturated rather
  // than wrapped.
  r.with("max_iter", saturating_int(opts.max_iter))
      .with("tol", Value::number(opts.tol))
      .with("kaiser_normalize", Value::boolean(opts.kaiser_normalize));
  return r;
}

// Holds one rotation's outcome: the RotationSpec record, the rotated W, and the k x k rotation R.
struct RotatedMatrix {
  Record spec;  // RotationSpec
  core::Mat w_rot;
  core::Mat r;
};

BindResult<RotatedMatrix> rotate_matrix(const core::MatView& w,
                                        std::string_view method,
                                        const std::optional<core::MatView>& l,
                                        const Record* args) {
  // Options are parsed and the size is checked before any rotation is attempted.
  VEXLOR_ASSIGN_OR_RETURN(const RotationOpts opts, rotate_options(method, args));
  VEXLOR_RETURN_IF_ERROR(check_rotation_size(w.cols));
  auto rotation = core::varimax_rotate(w, opts, l);
  if (!rotation) return bind_fail(BindError::from_core(std::move(rotation.error())));

  Record spec = Record::typed("RotationSpec");
  spec.with("method", Value::str(std::string(method)))
      .with("args", Value(rotation_args_record(opts)))
      .with("R", Value(Matrix::from_view(rotation->R)))
      .with("sweeps", saturating_int(rotation->sweeps))
      .with("V_converged", Value::number(rotation->V_converged))
      .with("L_was_provided", Value::boolean(l.has_value()));
  return RotatedMatrix{std::move(spec), std::move(rotation->W_rot), std::move(rotation->R)};
}

BindResult<CallOutput> rotate_model(Record model,
                                    std::string_view method,
                                    const std::optional<core::MatView>& l,
                                    const Record* args) {
  // Checked whole (rotate_model_record): the fields read here have the
  // shapes of W, and every field the result carries is well formed. W, the
  // weights and the options are checked before T, the largest field, is
  // read: their refusal never costs its copy.
  VEXLOR_RETURN_IF_ERROR(check_rotate_weighting(model));
  // W is read alone first, so a failed rotation never pays for reading the full model.
  VEXLOR_ASSIGN_OR_RETURN(const core::Mat w, read_model_matrix(model, "W"));
  VEXLOR_ASSIGN_OR_RETURN(RotatedMatrix rotated,
                          rotate_matrix(core::MatView::of(w), method, l, args));
  VEXLOR_ASSIGN_OR_RETURN(core::Pls1Model fitted, read_pls1_model(model));
  const auto k = static_cast<std::uint64_t>(fitted.W.cols());
  const core::MatView r = core::MatView::of(rotated.r);
  // Scores and loadings are right-multiplied by R. Q becomes Rᵀ·Q, viewed as a k x 1 column, so
  // that for k = 2 a 2x2 Rᵀ times a 2x1 Q gives the new Q in column 0.
  fitted.T = core::matmul(core::MatView::of(fitted.T), r, core::Par::Sequential);
  fitted.P = core::matmul(core::MatView::of(fitted.P), r, core::Par::Sequential);
  const core::Mat q_rot = core::matmul(
      core::transposed(r), core::MatView::col_major(fitted.Q.data(), k, 1), core::Par::Sequential);
  fitted.Q = q_rot.col(0);
  // W is replaced last, since k was read from the unrotated W above.
  fitted.W = std::move(rotated.w_rot);

  // The result is built as a fit's is, from what was read: the schema's
  // fields in its order, each of its kind, fields the caller added dropped,
  // nothing borrowed outliving the call. The selection record too is rebuilt
  // from its checked fields.
  return CallOutput{{},
                    Value(build_pls1_result(std::move(fitted), Value(std::move(rotated.spec)),
                                            rebuilt_selection_result(model)))};
}

Record build_rotation_stability_result(core::RotationStabilityOutput&& out) {
  List per_axis;
  per_axis.reserve(out.variance_ratio_per_axis.size());
  for (const core::IntervalSummary& axis : out.variance_ratio_per_axis) {
    // Each axis's interval becomes one list entry, in the order the core returned them.
    per_axis.push_back(build_ci_scalar(axis));
  }
  Record r = Record::typed("RotationStabilityResult");
  // The method is always varimax, the only one that gets this far.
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

BindStatus check_rotation_size(std::uint64_t k) {
  // Every answer holds the k x k rotation R, even that for W without rows; a k
  // whose R has more bytes than an address space is refused, not attempted.
  constexpr std::uint64_t kMaxHeldK = std::uint64_t{1} << 30;
  if (k >= kMaxHeldK) {
    return bind_fail(BindError::from_core(core::CoreError::InvalidInput{core::fill_template(
        "W has K={} columns: the K x K rotation R cannot be held", {core::format_count(k)})}));
  }
  return {};
}

BindStatus check_rotation_target(const Value& w, const Value* l) {
  const auto invalid = [](std::string text) {
    return bind_fail(BindError::from_core(core::CoreError::InvalidInput{std::move(text)}));
  };
  const Dims wd = dims_of(w);
  VEXLOR_RETURN_IF_ERROR(check_rotation_size(wd.cols));
  // The size check comes first, so a huge K is refused as such even though zero is also invalid.
  if (wd.cols == 0) return invalid("W has K=0");
  if (holds_non_finite(w)) return invalid("W contains non-finite values");
  // A missing L, or one that is not a matrix, passes here and is left to the argument readers.
  if (l == nullptr || l->if_matrix() == nullptr) return {};
  if (const Dims ld = dims_of(*l); ld.cols != wd.cols) {
    return bind_fail(BindError::from_core(core::CoreError::ShapeMismatch{core::fill_template(
        "L.ncols={} but W.ncols={}", {core::format_count(ld.cols), core::format_count(wd.cols)})}));
  }
  if (holds_non_finite(*l)) return invalid("L contains non-finite values");
  return {};
}

BindResult<RotationOpts> rotate_options(std::string_view method, const Record* args) {
  if (method != kVarimax) {
    return bind_fail(
        BindError::from_core(core::CoreError::RotationMethodNotImplemented{std::string(method)}));
  }
  return parse_varimax_args(args);
}

// Same refusal as rotate_options, but it builds the error code and text directly rather than
// through the core error.
BindResult<RotationOpts> stability_rotation_options(std::string_view method, const Record* args) {
  if (method != kVarimax) {
    return bind_fail(BindError{
        "rotation_method_not_implemented",
        core::fill_template("rotation_method '{}' not implemented in v0.x", {method}),
        {}});
  }
  return parse_varimax_args(args);
}

BindResult<Record> rotate_model_record(Value model) {
  VEXLOR_ASSIGN_OR_RETURN(Record record,
                          check_model_type(std::move(model), "PLS1Result", "rotate() first arg"));
  VEXLOR_RETURN_IF_ERROR(check_pls1_record(record));
  // A null rotation_spec counts as unrotated. Any other value refuses a second rotation.
  if (const Value* spec = record.find("rotation_spec"); spec != nullptr && !spec->is_null()) {
    return bind_fail(BindError::from_core(core::CoreError::AlreadyRotated{}));
  }
  return record;
}

BindStatus check_rotate_weighting(const Record& model) {
  VEXLOR_RETURN_IF_ERROR(refuse_non_finite_arrays(model, {"W", "weights"}));
  const Value* weights = model.find("weights");
  if (weights == nullptr || weights->is_null()) return {};
  // held_of_field's negative is below zero only when a negative weight exists, and that value is
  // quoted in the message.
  if (const double negative = held_of_field(*weights).negative; negative < 0.0) {
    return bind_fail(BindError::invalid_argument(
        "model field 'weights' must be \u2265 0, got " + core::format_shortest(negative)));
  }
  return {};
}

BindResult<CallOutput> rotate(CallArgs& args) {
  // Every argument is taken before finish_args, so argument errors are raised before any rotation
  // work.
  Value target = take_raw(args, "model_or_W");
  VEXLOR_ASSIGN_OR_RETURN(const std::string method, take_optional_string(args, "method"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Matrix> l, take_optional_matrix(args, "L"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Record> rotation_args,
                          take_optional_record(args, "args"));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  const std::optional<core::MatView> l_view = optional_view(l);
  // A bare matrix is rotated directly and returned with its spec. No model checks apply.
  if (const Matrix* w = target.if_matrix()) {
    VEXLOR_ASSIGN_OR_RETURN(RotatedMatrix rotated,
                            rotate_matrix(w->view(), method, l_view, args_ptr(rotation_args)));
    Record result = Record::typed("RotateResult");
    result.with("W_rot", Value(Matrix::from_owned(std::move(rotated.w_rot))))
        .with("spec", Value(std::move(rotated.spec)));
    return CallOutput{{}, Value(std::move(result))};
  }
  if (target.if_record() != nullptr) {
    // The model is checked whole before rotate_model reads anything.
    VEXLOR_ASSIGN_OR_RETURN(Record model, rotate_model_record(std::move(target)));
    return rotate_model(std::move(model), method, l_view, args_ptr(rotation_args));
  }
  return bind_fail(BindError::invalid_argument(core::fill_template(
      "rotate() first arg must be a PLS1Result or a matrix, got {}", {describe_value(target)})));
}

BindResult<CallOutput> pls1_rotation_stability(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(const Floats y, take_y(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t k, take_count(args, "k"));
  VEXLOR_ASSIGN_OR_RETURN(const std::string rotation_method,
                          take_optional_string(args, "rotation_method"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Record> rotation_args,
                          take_optional_record(args, "rotation_args"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Matrix> l, take_optional_matrix(args, "L"));
  VEXLOR_ASSIGN_OR_RETURN(const auto n_boot, take_optional_count(args, "n_boot"));
  VEXLOR_ASSIGN_OR_RETURN(const auto m_rate, take_optional_number(args, "m_rate"));
  VEXLOR_ASSIGN_OR_RETURN(const auto level, take_optional_number(args, "level"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_standardized, take_bool(args, "pre_standardized"));
  VEXLOR_ASSIGN_OR_RETURN(const auto seed, take_seed(args));
  VEXLOR_ASSIGN_OR_RETURN(const bool verbose, take_bool(args, "verbose"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_ASSIGN_OR_RETURN(const auto max_skip_rate, take_optional_number(args, "max_skip_rate"));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  // The rotation method and its options are validated after all arguments are taken, and before
  // any bootstrap work.
  VEXLOR_ASSIGN_OR_RETURN(const RotationOpts rotation,
                          stability_rotation_options(rotation_method, args_ptr(rotation_args)));

  // Options the caller omits take the core's defaults, read from a default-built options value.
  const core::RotationStabilityOpts dflt;
  const core::RotationStabilityOpts opts{
      .seed = seed,
      .n_boot = n_boot.value_or(dflt.n_boot),
      .m_rate = m_rate.value_or(dflt.m_rate),
      .level = level.value_or(dflt.level),
      .max_skip_rate = max_skip_rate.value_or(dflt.max_skip_rate),
      .pre_standardized = pre_standardized,
      .verbose = verbose};
  auto out = core::run_in_pool(core::run_rotation_stability,
                               x.view(),
                               y.column(),
                               k,
                               optional_view(l),
                               optional_column(weights),
                               rotation,
                               opts);
  // Core failures are passed on as bind errors unchanged in kind.
  if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
  return CallOutput{{}, Value(build_rotation_stability_result(std::move(*out)))};
}

}  // namespace vexlor::bind::fns
