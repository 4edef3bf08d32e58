// The registry of callable functions and the result-type schemas: one static
// table each, read by call() and by the JSON export. Nothing registers itself.

#include "vexlor/bind/registry.hpp"

#include <array>

#include "fns/fns.hpp"

namespace vexlor::bind {

namespace {

using K = ParamKind;
using D = ParamDefault;

// Values for the last ParamSpec field, named here for the tables below.
constexpr bool kPos = false;
constexpr bool kKw = true;

// param_kind_name indexes this array by the numeric value of a ParamKind, so the order must follow
// the ParamKind enumerators. at() throws for a value of 12 or more.
constexpr std::array<std::string_view, 12> kParamKindNames = {
    "mat", "vec", "vec_or_mat", "int", "seed", "float", "bool", "str", "k_or_mode", "args", "model", "model_or_mat",
};

// ---- parameter lists ------------------------------------------------------

constexpr ParamSpec kPreprocess[] = {
    {"X", D::null(), K::Mat, kPos},
    {"Y", D::null(), K::VecOrMat, kPos},
    {"weights", D::null(), K::Vec, kPos},
};

// k defaults to integer 1 but is KOrMode, so it may also be a mode string. k_max and find_k_args
// default to null; k_args_need_mode_error says they apply only when k is 'optimal' or 'sequence'.
constexpr ParamSpec kPls1Fit[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k", D::integer(1), K::KOrMode, kPos},
    {"k_max", D::null(), K::Int, kKw},
    {"find_k_args", D::null(), K::Args, kKw},
    {"pre_standardized", D::boolean(false), K::Bool, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

// Both parameters are required and there is no weights parameter, so check_argument_names rejects
// a weights argument as unexpected.
constexpr ParamSpec kPls1Predict[] = {
    {"model", D::required(), K::Model, kPos},
    {"X_new", D::required(), K::Mat, kPos},
};

// The selector default "r2_se" matches default_selector(). diagnostic defaults to null, which
// take_diagnostic reads as no diagnostic, and check_diagnostic_only_arg then rejects keys in args
// that need one.
constexpr ParamSpec kPls1FindKOptimal[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k_max", D::required(), K::Int, kPos},
    {"selector", D::text("r2_se"), K::Str, kKw},
    {"diagnostic", D::null(), K::Str, kKw},
    {"args", D::null(), K::Args, kKw},
    {"pre_standardized", D::boolean(false), K::Bool, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"verbose", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

// The test_method default "auto" matches default_test_method(). alpha defaults to null, so a value
// for it is filled in later, not here.
constexpr ParamSpec kPls1FindKSequence[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k_max", D::required(), K::Int, kPos},
    {"test_method", D::text("auto"), K::Str, kKw},
    {"alpha", D::null(), K::Float, kKw},
    {"args", D::null(), K::Args, kKw},
    {"pre_standardized", D::boolean(false), K::Bool, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"verbose", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

// There is no seed or args parameter, so passing either is an unexpected argument.
constexpr ParamSpec kSpls1Fit[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k", D::required(), K::Int, kPos},
    {"keep", D::required(), K::Int, kPos},
    {"pre_standardized", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

// parse_keep_optimal_args, labelled with this function's name, accepts only n_folds in an args
// record.
constexpr ParamSpec kSpls1FindKeepOptimal[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k", D::required(), K::Int, kPos},
    {"args", D::null(), K::Args, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"verbose", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

constexpr ParamSpec kSpls1FindKOptimal[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k_max", D::required(), K::Int, kPos},
    {"keep", D::required(), K::Int, kPos},
    {"selector", D::text("r2_se"), K::Str, kKw},
    {"diagnostic", D::null(), K::Str, kKw},
    {"args", D::null(), K::Args, kKw},
    {"pre_standardized", D::boolean(false), K::Bool, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"verbose", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

constexpr ParamSpec kSpls1FindKSequence[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k_max", D::required(), K::Int, kPos},
    {"keep", D::required(), K::Int, kPos},
    {"test_method", D::text("auto"), K::Str, kKw},
    {"alpha", D::null(), K::Float, kKw},
    {"args", D::null(), K::Args, kKw},
    {"pre_standardized", D::boolean(false), K::Bool, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"verbose", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

// pls3_fit and plssvd_fit share this list and the same wrapper. Y is Mat, so data_shape_error
// looks for Y only as a matrix, and take_block_y rejects a 1-D Y with its own message.
constexpr ParamSpec kPls3Fit[] = {
    {"X", D::required(), K::Mat, kPos},
    {"Y", D::required(), K::Mat, kPos},
    {"k", D::integer(1), K::Int, kPos},
    {"pre_standardized_X", D::boolean(false), K::Bool, kKw},
    {"pre_standardized_Y", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

// X_new and Y_new both default to null, and which defaults to "both", one of the three names
// parse_which accepts.
constexpr ParamSpec kPls3Transform[] = {
    {"model", D::required(), K::Model, kPos},
    {"X_new", D::null(), K::Mat, kPos},
    {"Y_new", D::null(), K::Mat, kPos},
    {"which", D::text("both"), K::Str, kKw},
};

// max_iter and tol default to null, unlike the eager integer default of k in kPls3Fit. All five
// leading parameters are required.
constexpr ParamSpec kSpls3Fit[] = {
    {"X", D::required(), K::Mat, kPos},
    {"Y", D::required(), K::Mat, kPos},
    {"k", D::required(), K::Int, kPos},
    {"keep_X", D::required(), K::Int, kPos},
    {"keep_Y", D::required(), K::Int, kPos},
    {"pre_standardized_X", D::boolean(false), K::Bool, kKw},
    {"pre_standardized_Y", D::boolean(false), K::Bool, kKw},
    {"max_iter", D::null(), K::Int, kKw},
    {"tol", D::null(), K::Float, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

// The bootstrap settings (n_boot, m_rate, level, max_failure_rate, max_skip_rate) all default to
// null, and ci defaults to false. Because ci has a non-null default, finish_args reports it if the
// wrapper leaves it untaken.
constexpr ParamSpec kPls1ConfirmatoryTest[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k", D::integer(1), K::Int, kPos},
    {"test_method", D::text("auto"), K::Str, kKw},
    {"args", D::null(), K::Args, kKw},
    {"ci", D::boolean(false), K::Bool, kKw},
    {"n_boot", D::null(), K::Int, kKw},
    {"m_rate", D::null(), K::Float, kKw},
    {"level", D::null(), K::Float, kKw},
    {"max_failure_rate", D::null(), K::Float, kKw},
    {"pre_standardized", D::boolean(false), K::Bool, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"verbose", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
    {"max_skip_rate", D::null(), K::Float, kKw},
};

// Only X and optional weights. data_shape_error has no y or Y to compare rows against here.
constexpr ParamSpec kSplitNbGate[] = {
    {"X", D::required(), K::Mat, kPos},
    {"weights", D::null(), K::Vec, kKw},
};

// n_perm defaults to null, while return_perm_matrix has a boolean default that the wrapper must
// take.
constexpr ParamSpec kPls1PermNull[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k", D::required(), K::Int, kPos},
    {"n_perm", D::null(), K::Int, kKw},
    {"return_perm_matrix", D::boolean(false), K::Bool, kKw},
    {"pre_standardized", D::boolean(false), K::Bool, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"verbose", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
};

// There is no weights parameter, unlike the PLS1 test. The default "auto" is one of the three
// names parse_pls3_confirmatory_args allows.
constexpr ParamSpec kPls3ConfirmatoryTest[] = {
    {"X", D::required(), K::Mat, kPos},
    {"Y", D::required(), K::Mat, kPos},
    {"k", D::integer(1), K::Int, kPos},
    {"test_method", D::text("auto"), K::Str, kKw},
    {"args", D::null(), K::Args, kKw},
    {"pre_standardized_X", D::boolean(false), K::Bool, kKw},
    {"pre_standardized_Y", D::boolean(false), K::Bool, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"verbose", D::boolean(false), K::Bool, kKw},
};

// Takes gram instead of X. data_shape_error requires gram to be square and Y's row count to equal
// its side. n_features is the only required parameter in these tables that is marked kKw.
constexpr ParamSpec kPls1PermAlpha[] = {
    {"gram", D::required(), K::Mat, kPos},
    {"Y", D::required(), K::Mat, kPos},
    {"k", D::integer(1), K::Int, kPos},
    {"n_features", D::required(), K::Int, kKw},
};

// method defaults to "varimax", the method parse_varimax_args reads its args record for.
// model_or_W is ModelOrMat, so it takes either kind.
constexpr ParamSpec kRotate[] = {
    {"model_or_W", D::required(), K::ModelOrMat, kPos},
    {"method", D::text("varimax"), K::Str, kKw},
    {"L", D::null(), K::Mat, kKw},
    {"args", D::null(), K::Args, kKw},
};

// The rotation settings use their own names (rotation_method, rotation_args), while the bootstrap
// settings default to null as in kPls1ConfirmatoryTest.
constexpr ParamSpec kPls1RotationStability[] = {
    {"X", D::required(), K::Mat, kPos},
    {"y", D::required(), K::Vec, kPos},
    {"k", D::required(), K::Int, kPos},
    {"rotation_method", D::text("varimax"), K::Str, kKw},
    {"rotation_args", D::null(), K::Args, kKw},
    {"L", D::null(), K::Mat, kKw},
    {"n_boot", D::null(), K::Int, kKw},
    {"m_rate", D::null(), K::Float, kKw},
    {"level", D::null(), K::Float, kKw},
    {"pre_standardized", D::boolean(false), K::Bool, kKw},
    {"seed", D::null(), K::Seed, kKw},
    {"verbose", D::boolean(false), K::Bool, kKw},
    {"weights", D::null(), K::Vec, kKw},
    {"max_skip_rate", D::null(), K::Float, kKw},
};

// ---- result-type lists ----------------------------------------------------

constexpr std::string_view kRtPreprocess[] = {"PreprocessResult"};
// Each name in these lists should match a name in kResultTypes, which find_result_type searches by
// that name.
constexpr std::string_view kRtPls1[] = {"PLS1Result"};
constexpr std::string_view kRtFindKOptimal[] = {"FindKOptimalResult"};
constexpr std::string_view kRtFindKSequence[] = {"FindKSequenceResult"};
constexpr std::string_view kRtFindKeepOptimal[] = {"FindKeepOptimalResult"};
constexpr std::string_view kRtPls3[] = {"PLS3Result"};
constexpr std::string_view kRtPls3Scores[] = {"PLS3Scores"};
constexpr std::string_view kRtConfirmatory[] = {"ConfirmatoryTestResult"};
constexpr std::string_view kRtSplitNbGate[] = {"SplitNbGateResult"};
constexpr std::string_view kRtPermNull[] = {"PermNullResult"};
constexpr std::string_view kRtPermAlpha[] = {"PermAlphaResult"};
// rotate lists two result types, RotateResult first.
constexpr std::string_view kRtRotate[] = {"RotateResult", "PLS1Result"};
constexpr std::string_view kRtRotationStability[] = {"RotationStabilityResult"};

// Each entry holds the name, parameter list, result-type list and wrapper. plssvd_fit and
// plssvd_transform reuse the pls3 specs and wrappers, and pls1_predict has an empty result-type
// list. find_function returns the first match, so a duplicated name would hide the later entry.
const FunctionSpec kFunctions[] = {
    {"preprocess", kPreprocess, kRtPreprocess, fns::preprocess},
    {"pls1_fit", kPls1Fit, kRtPls1, fns::pls1_fit},
    {"pls1_predict", kPls1Predict, {}, fns::pls1_predict},
    {"pls1_find_k_optimal", kPls1FindKOptimal, kRtFindKOptimal, fns::pls1_find_k_optimal},
    {"pls1_find_k_sequence", kPls1FindKSequence, kRtFindKSequence, fns::pls1_find_k_sequence},
    {"spls1_fit", kSpls1Fit, kRtPls1, fns::spls1_fit},
    {"spls1_find_keep_optimal", kSpls1FindKeepOptimal, kRtFindKeepOptimal, fns::spls1_find_keep_optimal},
    {"spls1_find_k_optimal", kSpls1FindKOptimal, kRtFindKOptimal, fns::spls1_find_k_optimal},
    {"spls1_find_k_sequence", kSpls1FindKSequence, kRtFindKSequence, fns::spls1_find_k_sequence},
    {"pls3_fit", kPls3Fit, kRtPls3, fns::pls3_fit},
    {"plssvd_fit", kPls3Fit, kRtPls3, fns::pls3_fit},
    {"pls3_transform", kPls3Transform, kRtPls3Scores, fns::pls3_transform},
    {"plssvd_transform", kPls3Transform, kRtPls3Scores, fns::pls3_transform},
    {"spls3_fit", kSpls3Fit, kRtPls3, fns::spls3_fit},
    {"pls1_confirmatory_test", kPls1ConfirmatoryTest, kRtConfirmatory, fns::pls1_confirmatory_test},
    {"split_nb_gate", kSplitNbGate, kRtSplitNbGate, fns::split_nb_gate},
    {"pls1_perm_null", kPls1PermNull, kRtPermNull, fns::pls1_perm_null},
    {"pls3_confirmatory_test", kPls3ConfirmatoryTest, kRtConfirmatory, fns::pls3_confirmatory_test},
    {"pls1_perm_alpha", kPls1PermAlpha, kRtPermAlpha, fns::pls1_perm_alpha},
    {"rotate", kRotate, kRtRotate, fns::rotate},
    {"pls1_rotation_stability", kPls1RotationStability, kRtRotationStability, fns::pls1_rotation_stability},
};

// ---- result-type schemas --------------------------------------------------

constexpr bool kNullable = true;
// Values for the third FieldSpec field: true means the field may be null.
constexpr bool kRequired = false;

// Every field is nullable, just as all three preprocess inputs default to null.
constexpr FieldSpec kPreprocessResult[] = {
    {"X_std", "mat", kNullable},
    {"X_mean", "vec", kNullable},
    {"X_scale", "vec", kNullable},
    {"Y_std", "vec_or_mat", kNullable},
    {"Y_mean", "f64_or_vec", kNullable},
    {"Y_scale", "f64_or_vec", kNullable},
    {"weights_normalized", "vec", kNullable},
    {"n_eff", "f64", kNullable},
};

// Type strings of the form "record:Name" refer to entries of kResultTypes by name.
// selection_result names two of them separated by "|".
constexpr FieldSpec kPls1Result[] = {
    {"T", "mat", kRequired},
    {"P", "mat", kRequired},
    {"W", "mat", kRequired},
    {"Q", "vec", kRequired},
    {"coef", "vec", kRequired},
    {"beta", "vec", kRequired},
    {"intercept", "f64", kRequired},
    {"k_used", "i64", kRequired},
    {"pre_standardized", "bool", kRequired},
    {"weights", "vec", kNullable},
    {"n_eff", "f64", kRequired},
    {"rotation_spec", "record:RotationSpec", kNullable},
    {"selection_result", "record:FindKOptimalResult|FindKSequenceResult", kNullable},
    {"keep", "i64", kNullable},
};

// Shared by pls3_fit, plssvd_fit and spls3_fit, which all list kRtPls3. The last four fields are
// nullable.
constexpr FieldSpec kPls3Result[] = {
    {"U", "mat", kRequired},
    {"V", "mat", kRequired},
    {"singular_values", "vec", kRequired},
    {"x_scores", "mat", kRequired},
    {"y_scores", "mat", kRequired},
    {"X_mean", "vec", kRequired},
    {"X_scale", "vec", kRequired},
    {"Y_mean", "vec", kRequired},
    {"Y_scale", "vec", kRequired},
    {"k_used", "i64", kRequired},
    {"pre_standardized_X", "bool", kRequired},
    {"pre_standardized_Y", "bool", kRequired},
    {"keep_X", "i64", kNullable},
    {"keep_Y", "i64", kNullable},
    {"converged", "boolvec", kNullable},
    {"n_iter", "intvec", kNullable},
};

// Both fields are nullable, matching X_new and Y_new in kPls3Transform, which both default to
// null.
constexpr FieldSpec kPls3Scores[] = {
    {"x_scores", "mat", kNullable},
    {"y_scores", "mat", kNullable},
};

// Shared by pls1_find_k_optimal and spls1_find_k_optimal. The three score maps are nullable, while
// seed is required even though the seed parameter defaults to null.
constexpr FieldSpec kFindKOptimalResult[] = {
    {"k_star", "i64", kRequired},
    {"selector", "str", kRequired},
    {"cv_scores", "intmap", kNullable},
    {"cv_scores_se", "intmap", kNullable},
    {"bic_scores", "intmap", kNullable},
    {"pvalues", "vec", kNullable},
    {"diagnostic", "str", kNullable},
    {"seed", "u64", kRequired},
    {"n_eff", "f64", kRequired},
    {"stable_rank", "f64", kNullable},
};

// Shared by both find_k_sequence functions. alpha is required here although its parameter defaults
// to null.
constexpr FieldSpec kFindKSequenceResult[] = {
    {"k_star", "i64", kRequired},
    {"pvalues", "vec", kRequired},
    {"test_method", "str", kRequired},
    {"alpha", "f64", kRequired},
    {"seed", "u64", kRequired},
    {"n_eff", "f64", kRequired},
    {"stable_rank", "f64", kNullable},
};

constexpr FieldSpec kFindKeepOptimalResult[] = {
    {"keep_star", "i64", kRequired},
    {"k", "i64", kRequired},
    {"cv_scores", "intmap", kRequired},
    {"cv_scores_se", "intmap", kRequired},
    {"keep_grid", "intvec", kRequired},
    {"seed", "u64", kRequired},
    {"n_eff", "f64", kRequired},
};

// Shared by the PLS1 and PLS3 tests. n_perm and n_splits are both nullable, and ci refers to
// ConfirmatoryCI.
constexpr FieldSpec kConfirmatoryTestResult[] = {
    {"pvalue", "f64", kRequired},
    {"statistic", "f64", kRequired},
    {"test_method", "str", kRequired},
    {"k", "i64", kRequired},
    {"n_perm", "i64", kNullable},
    {"n_splits", "i64", kNullable},
    {"seed", "u64", kRequired},
    {"n_eff", "f64", kRequired},
    {"rho_hat", "f64", kNullable},
    {"stable_rank", "f64", kNullable},
    {"ci", "record:ConfirmatoryCI", kNullable},
};

constexpr FieldSpec kSplitNbGateResult[] = {
    {"fires", "bool", kRequired},
    {"stable_rank", "f64", kRequired},
    {"n_eff", "f64", kRequired},
};

constexpr FieldSpec kPermNullResult[] = {
    {"n_perm", "i64", kRequired},
    {"k", "i64", kRequired},
    {"seed", "u64", kRequired},
    {"beta_ref", "vec", kRequired},
    {"beta_perm_mean", "vec", kRequired},
    {"beta_perm_sd", "vec", kRequired},
    {"beta_perm_z", "vec", kRequired},
    {"beta_perm_matrix", "mat", kNullable},
    {"n_eff", "f64", kRequired},
};

// Result of pls1_perm_alpha, whose k and n_features parameters are echoed back as required fields.
constexpr FieldSpec kPermAlphaResult[] = {
    {"alpha", "mat", kRequired},
    {"k_used", "intvec", kRequired},
    {"resolved", "boolvec", kRequired},
    {"k", "i64", kRequired},
    {"n_features", "i64", kRequired},
};

// Referenced by name from ConfirmatoryCI.holdout_corr and from RotationStabilityResult, once as a
// record and once as a list.
constexpr FieldSpec kCIScalar[] = {
    {"point", "f64", kRequired},
    {"lower", "f64", kRequired},
    {"upper", "f64", kRequired},
    {"sd", "f64", kRequired},
};

constexpr FieldSpec kConfirmatoryCI[] = {
    {"n_boot", "i64", kRequired},
    {"m", "i64", kRequired},
    {"m_rate", "f64", kRequired},
    {"level", "f64", kRequired},
    {"beta_sign_z", "vec", kRequired},
    {"beta_sign_z_signed", "vec", kRequired},
    {"leverage_ci_lower", "vec", kRequired},
    {"leverage_ci_upper", "vec", kRequired},
    {"leverage_se", "vec", kRequired},
    {"beta_ci_lower", "vec", kRequired},
    {"beta_ci_upper", "vec", kRequired},
    {"beta_se", "vec", kRequired},
    {"holdout_corr", "record:CIScalar", kRequired},
    {"n_boot_finite", "i64", kRequired},
    {"n_boot_finite_holdout_corr", "i64", kRequired},
};

constexpr FieldSpec kRotateResult[] = {
    {"W_rot", "mat", kRequired},
    {"spec", "record:RotationSpec", kRequired},
};

constexpr FieldSpec kRotationStabilityResult[] = {
    {"method", "str", kRequired},
    {"n_boot", "i64", kRequired},
    {"m", "i64", kRequired},
    {"m_rate", "f64", kRequired},
    {"level", "f64", kRequired},
    {"seed", "u64", kRequired},
    {"variance_ratio", "record:CIScalar", kRequired},
    {"variance_ratio_per_axis", "list:CIScalar", kRequired},
    {"variance_unrot", "f64", kRequired},
    {"variance_rot", "f64", kRequired},
    {"variance_unrot_per_axis", "vec", kRequired},
    {"variance_rot_per_axis", "vec", kRequired},
    {"degenerate_baseline", "bool", kRequired},
    {"n_boot_finite", "i64", kRequired},
    {"n_eff", "f64", kRequired},
};

// Referenced by name from PLS1Result.rotation_spec (nullable) and RotateResult.spec (required).
constexpr FieldSpec kRotationSpec[] = {
    {"method", "str", kRequired},
    {"args", "args", kRequired},
    {"R", "mat", kRequired},
    {"sweeps", "i64", kRequired},
    {"V_converged", "f64", kRequired},
    {"L_was_provided", "bool", kRequired},
};

// Each entry holds the name used by the record: references and the result-type lists, a second
// snake_case name, and the fields. find_result_type matches only the first name.
constexpr ResultTypeSpec kResultTypes[] = {
    {"PreprocessResult", "preprocess_result", kPreprocessResult},
    {"PLS1Result", "pls1_result", kPls1Result},
    {"PLS3Result", "pls3_result", kPls3Result},
    {"PLS3Scores", "pls3_scores", kPls3Scores},
    {"FindKOptimalResult", "find_k_optimal_result", kFindKOptimalResult},
    {"FindKSequenceResult", "find_k_sequence_result", kFindKSequenceResult},
    {"FindKeepOptimalResult", "find_keep_optimal_result", kFindKeepOptimalResult},
    {"ConfirmatoryTestResult", "confirmatory_test_result", kConfirmatoryTestResult},
    {"SplitNbGateResult", "split_nb_gate_result", kSplitNbGateResult},
    {"PermNullResult", "perm_null_result", kPermNullResult},
    {"PermAlphaResult", "perm_alpha_result", kPermAlphaResult},
    {"CIScalar", "ci_scalar", kCIScalar},
    {"ConfirmatoryCI", "confirmatory_ci", kConfirmatoryCI},
    {"RotateResult", "rotate_result", kRotateResult},
    {"RotationStabilityResult", "rotation_stability_result", kRotationStabilityResult},
    {"RotationSpec", "rotation_spec", kRotationSpec},
};

}  // namespace

// at() throws std::out_of_range for a kind outside the twelve names instead of reading past the
// array.
std::string_view param_kind_name(ParamKind kind) { return kParamKindNames.at(static_cast<std::size_t>(kind)); }

// Tags None and Null both give a null Value. check_argument_names fails on a missing required
// parameter before calling make.
Value ParamDefault::make() const {
  switch (tag) {
    case Tag::Bool: return Value::boolean(b);
    case Tag::Int: return Value::integer(i);
    case Tag::Str: return Value::str(std::string(s));
    case Tag::None:
    case Tag::Null: break;
  }
  return Value::null();
}

// Linear search in which the first parameter with the name wins. nullptr tells
// check_argument_names the name is unexpected.
const ParamSpec* FunctionSpec::find_param(std::string_view param) const {
  for (const ParamSpec& p : params) {
    if (p.name == param) return &p;
  }
  return nullptr;
}

// Spans over static tables, valid for the whole program.
std::span<const FunctionSpec> registry_functions() { return kFunctions; }

std::span<const ResultTypeSpec> result_type_specs() { return kResultTypes; }

// Linear search in table order. nullptr is turned by call() into an unknown_function error.
const FunctionSpec* find_function(std::string_view name) {
  for (const FunctionSpec& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Searches by the first name only, with nullptr when no entry matches.
const ResultTypeSpec* find_result_type(std::string_view name) {
  for (const ResultTypeSpec& r : kResultTypes) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace vexlor::bind
