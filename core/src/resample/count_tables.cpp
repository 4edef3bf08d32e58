// The refusal of a count whose tables cannot be had.

#include "vexlor/core/count_tables.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "runtime/os.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {
namespace {

// "512 bytes", "14.6 TiB": the largest binary unit that leaves a value of at least 1, to one
// decimal; a saturated size (2^64 - 1 stands for every size beyond it) as "16 EiB or more".
std::string format_size(std::uint64_t bytes) {
  if (bytes == UINT64_MAX) return "16 EiB or more";
  if (bytes < 1024) return format_count(bytes) + " bytes";
  static constexpr std::array<std::string_view, 6> kUnits = {"KiB", "MiB", "GiB",
                                                             "TiB", "PiB", "EiB"};
  std::size_t unit = 0;
  double value = static_cast<double>(bytes) / 1024.0;
  // 1023.96 KiB reads 1024.0 KiB to one decimal: the next unit says it better.
  while (unit + 1 < kUnits.size() && value >= 1023.95) {
    value /= 1024.0;
    ++unit;
  }
  return format_fixed(value, 1) + " " + std::string(kUnits[unit]);
}

bool can_have(std::uint64_t bytes) {
  return bytes < kCountTablesAsked || detail::can_have_memory(bytes);
}

}  // namespace

CoreError count_tables_error(const CountTables& count) {
  return CoreError::InvalidArgument{
      fill_template("{}={} needs {} of memory for its tables, which cannot be had",
                    {count.name, format_count(count.value), format_size(count.bytes)})};
}

Status check_count_tables(std::span<const CountTables> counts) {
  if (counts.empty() || can_have(counts.back().bytes)) return {};
  // The tables cannot be had together: the first count whose own share already cannot be
  // had is the one to name (the last one at the latest, whose share is the whole).
  for (const CountTables& count : counts) {
    if (!can_have(count.bytes)) return fail(count_tables_error(count));
  }
  return fail(count_tables_error(counts.back()));
}

}  // namespace vexlor::core
