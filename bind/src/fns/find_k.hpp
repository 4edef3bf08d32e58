#pragma once
// The drivers of the two k searches, shared by their registry wrappers and by
// the k modes of pls1_fit: each parses the method names and the args record,
// runs the core through its pool runner and builds the optional rerouting
// warning; the builders make the result records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"
#include "vexlor/core/find_k.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::bind::fns {

// The arguments every k search takes the same way.
struct FindKFlags {
  std::optional<std::uint64_t> seed;
  bool pre_standardized = false;
  bool verbose = false;
};

// pre_standardized, seed and verbose, in that order; the first taker's error.
BindResult<FindKFlags> take_find_k_flags(CallArgs& args);

struct FindKOptimalRun {
  core::FindKOptimalOutput output;
  std::optional<Record> warning;
};

struct FindKSequenceRun {
  core::FindKSequenceOutput output;
  std::optional<Record> warning;
};

// The options of each search from its method names and args record, in the
// order below; seed, pre_standardized and verbose left at their defaults.
BindResult<core::FindKOptimalOpts> parse_find_k_optimal_opts(
    std::string_view selector,
    const std::optional<std::string>& diagnostic,
    const std::optional<Record>& args);
BindResult<core::FindKSequenceOpts> parse_find_k_sequence_opts(std::string_view test_method,
                                                               std::optional<double> alpha,
                                                               const std::optional<Record>& args);

// The keep is present for the sparse search only. Errors in order: the
// selector name, the diagnostic name, the args keys and values, the pool
// runner's and the core's errors; with for_pls1_fit, k_star = 0 last
// (optimal_no_component).
BindResult<FindKOptimalRun> run_find_k_optimal(const core::MatView& x,
                                               const core::VecView& y,
                                               const std::optional<core::VecView>& weights,
                                               std::uint64_t k_max,
                                               std::optional<std::uint64_t> keep,
                                               std::string_view selector,
                                               const std::optional<std::string>& diagnostic,
                                               const std::optional<Record>& args,
                                               const FindKFlags& flags,
                                               bool for_pls1_fit);

// The keep is present for the sparse search only; alpha defaults to 0.05.
// Errors in order: the method name, score, the args keys and values, the pool
// runner's and the core's errors; with for_pls1_fit, k_star = 0 last
// (sequence_no_rejection).
BindResult<FindKSequenceRun> run_find_k_sequence(const core::MatView& x,
                                                 const core::VecView& y,
                                                 const std::optional<core::VecView>& weights,
                                                 std::uint64_t k_max,
                                                 std::optional<std::uint64_t> keep,
                                                 std::string_view test_method,
                                                 std::optional<double> alpha,
                                                 const std::optional<Record>& args,
                                                 const FindKFlags& flags,
                                                 bool for_pls1_fit);

Record build_find_k_optimal_result(const core::FindKOptimalOutput& out);
Record build_find_k_sequence_result(const core::FindKSequenceOutput& out);

}  // namespace vexlor::bind::fns
