#pragma once
// The tables that counts from the user size outside the memory budget, and the refusal of a
// count whose tables cannot be had.
//
// A count (n_perm, n_splits, n_folds, n_boot) sizes tables that the budget's batches do not
// cut: a sub-seed per replicate, permutation and split, the splits themselves, a slot or a
// statistic per permutation, split or fold, a table of permutations or of permuted
// coefficients. They grow without bound with the count; their sizes saturate. Before any draw
// or fit a function names its counts with the bytes of those tables, and check_count_tables
// asks the system for them as one region, given back at once and never written: a count whose
// tables cannot be had, or whose tables are beyond any address space, is refused then, with
// kind invalid_argument, rather than failing as an allocation midway through the work. The
// request costs one system call and no memory; a count that fits runs exactly as before.
// The refusal is the last of a function's checks: where the tables cannot be had, a fault that
// another check names (the data's values, a count out of range, too few rows) is named instead.

#include <cstdint>
#include <span>
#include <string_view>

#include "vexlor/core/error.hpp"

namespace vexlor::core {

// One count of a call: its name as the messages name the argument ("n_perm"), its value, and
// the bytes of the tables that it and the counts before it in its function's list size
// together (the counts after it not counted), saturating.
struct CountTables {
  std::string_view name;
  std::uint64_t value = 0;
  std::uint64_t bytes = 0;
};

// Tables below this many bytes are not asked for: they are made as they always were, and one
// so small that cannot be made is the process out of memory (kind internal), not a count
// beyond it. Above it the request costs nothing next to writing the tables.
inline constexpr std::uint64_t kCountTablesAsked = std::uint64_t{64} << 20;

// invalid_argument "{name}={value} needs {size} of memory for its tables, which cannot be
// had", the size in binary units to one decimal ("14.6 TiB"), "more than 16 EiB" when
// saturated.
CoreError count_tables_error(const CountTables& count);

// counts in the order the function checks them, their bytes never decreasing along the list.
// Passes when the last count's bytes are below kCountTablesAsked or can be had; otherwise
// refuses the first count whose bytes cannot (count_tables_error).
Status check_count_tables(std::span<const CountTables> counts);

}  // namespace vexlor::core
