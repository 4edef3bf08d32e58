#pragma once
// What a call can refuse before any of its arrays is copied or converted.
//
// A front end that would copy or convert an array at much more cost than its
// caller's bytes (a broadcast or overlapping view, a large array of another
// dtype) first hands check_argument_headers a record of the call's arguments
// in which every array is a header: its kind and shape, no values
// (vector_header, matrix_header). The check answers with the first error
// found from those alone, in this order:
//   1. the names: a repeated one, an unknown function, an argument the
//      function does not have, a required one missing (as call() checks
//      them, first);
//   2. the data arrays' shapes against each other (data_shape_error);
//   3. the function's records and options, through the routines its wrapper
//      runs: a model record checked whole and the arrays that go with it
//      (X_new, Y_new, L against the model), the method names and the keys
//      and values of an args record.
// The call itself finds 2 in its core and 3 in its wrapper after the takers,
// so a call refused here may name another of its errors than the same call
// with arrays that cost nothing to copy: a taker's refusal of an earlier
// argument, or a check the core makes before the shapes (k against the
// weights' length, say).

#include <cstdint>
#include <optional>
#include <string_view>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/registry.hpp"
#include "vexlor/bind/value.hpp"

namespace vexlor::bind {

// A vector of n values and an nrows x ncols matrix, as headers: the matrix
// reads as zeros, the vector's values cannot be read.
Value vector_header(std::uint64_t n);
Value matrix_header(std::uint64_t nrows, std::uint64_t ncols);

// The first error of steps 1 to 3, or none.
std::optional<BindError> check_argument_headers(std::string_view function, Record headers);

// Step 1 after the lookup, as call() runs it: the first argument the function
// does not have, then the first required parameter absent or Null (in
// registry order); the other absent parameters get their defaults.
BindStatus check_argument_names(const FunctionSpec& fn, Record& arguments);

// Step 2: the first disagreement among the shapes of the function's data
// arrays (Vector and Matrix values): rows of X, y, Y and the weights (the
// weights of a function that counts them); a gram that is not square; gram
// and Y; W and L of rotate. Each in the words and kind of the function's own
// error.
std::optional<BindError> data_shape_error(const FunctionSpec& fn, const Record& arguments);

}  // namespace vexlor::bind
