#pragma once
// What a call can refuse before any of its arrays is copied or converted.
//
// A front end that would copy, convert or read in place much of an array (a
// broadcast or overlapping view, a large array of another dtype, any large
// array) first hands check_argument_headers a record of the call's arguments
// in which every array is a header: its kind, its shape and, through a
// HeldSource, what its elements hold, read where the caller holds them (once
// per element held, or in order for the weights) and only when a check asks.
// The check answers with the first error found from those alone, in the
// order of the call's own checks:
//   1. the names: a repeated one, an unknown function, an argument the
//      function does not have, a required one missing (as call() checks
//      them, first);
//   2. each argument as its taker reads it, in the registry's order: an array
//      of the wrong kind (1-D where a matrix is wanted, or the reverse), a
//      count, seed, number, bool, string or record of the wrong kind or out
//      of range;
//   3. the function's records and options, through the routines its wrapper
//      runs: a model record checked whole and the arrays that go with it
//      (X_new, Y_new, L against the model), the method names and the keys
//      and values of an args record, the mode of k; then, where the core
//      runs through run_in_pool, VEXLOR_NUM_THREADS and VEXLOR_MEMORY_BUDGET
//      as run_in_pool reads them before its core starts;
//   4. what the core judges from the counts, the options, the data's shapes
//      and what the headers hold, in its order, through the core's own
//      checks where it has them: the data arrays' shapes against each other
//      where the core compares them (data_shape_error: after
//      pls1_perm_null's counts, pls1_perm_alpha's k and n_features and a
//      sparse search's keep, before everything else); the two-block fits'
//      refusal of weights (after spls3's keeps); the counts a core judges
//      first (k or k_max at least 1 and at most the columns, the rotation
//      diagnostic's k, L and options, pls1_perm_alpha's rows); a k search's
//      options (its diagnostic, level, method, fold count and first test's
//      counts) around its weights and data; a NaN or infinity in the data
//      (X before y or Y); a whole k of a fit and of the two-block fits; the
//      confirmatory tests' counts, k, options and split rows (the e route's
//      on the rows of positive weight); the weights as the core reads them
//      (their length, the first non-finite or negative one in row order, all
//      zero, their effective size against k), or without weights the rows
//      against k; the keep search's fold count; for a model record, the
//      fields the function reads (pls1_predict: beta; the transforms: their
//      saliences and moments; rotate: W and the weights before its options,
//      k, and L's shape and values, the other arrays after).
// The call itself finds 2 and 3 in its wrapper and 4 in its core, in the
// same order: a call refused here names the error that the same call with
// arrays that cost nothing to copy names.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/registry.hpp"
#include "vexlor/bind/value.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::bind {

// A vector of n values and an nrows x ncols matrix, as headers: the vector's
// values cannot be read, only its Held; the matrix reads as zeros, or as NaN
// when it holds a NaN or an infinity. Made with a HeldSource, a header asks it
// what its elements hold only when a check needs to know.
Value vector_header(std::uint64_t n, Held held = {});
Value vector_header(std::uint64_t n, std::shared_ptr<const HeldSource> source);
Value matrix_header(std::uint64_t nrows, std::uint64_t ncols, bool non_finite = false);
Value matrix_header(std::uint64_t nrows, std::uint64_t ncols,
                    std::shared_ptr<const HeldSource> source);
// Whether a value holds a NaN or an infinity: a header by what it was made
// with (or its source says), any other vector or matrix by its elements.
bool holds_non_finite(const Value& v);
// What the core's weight checks judge of a weight vector (core::summarize_weights),
// read in order through a header's source or from the values; none for a
// header made with its Held alone.
BindResult<std::optional<core::WeightsSummary>> weights_summary(const Floats& weights);

// The array fields of the function's model argument that the call reads
// (a nested record's as "selection_result.pvalues"); none for a function
// without one. The model's other arrays are checked for kind and shape,
// never read: a front end passes them as headers. Of those headers, the
// vectors whose values the record check reads (model_vectors_checked) carry
// what their elements hold; the others need not.
std::span<const std::string_view> model_arrays_read(std::string_view function);
std::span<const std::string_view> model_vectors_checked();

// Prediction and transform: the function's core scans the arrays it reads
// in place for non-finite values before any other work on them, so a front
// end's scan of them before the call would only repeat it.
bool scans_arrays_first(std::string_view function);

// The first error of steps 1 to 3, or none.
std::optional<BindError> check_argument_headers(std::string_view function, Record headers);

// Step 1 after the lookup, as call() runs it: the first argument the function
// does not have, then the first required parameter absent or Null (in
// registry order); the other absent parameters get their defaults.
BindStatus check_argument_names(const FunctionSpec& fn, Record& arguments);

// The first disagreement among the shapes of the function's data arrays
// (Vector and Matrix values): rows of X, y and Y; a gram that is not square;
// gram and Y. Each in the words and kind of the function's own error. (The
// weights' length is the weight checks' first, in the core's order.)
std::optional<BindError> data_shape_error(const FunctionSpec& fn, const Record& arguments);

}  // namespace vexlor::bind
