// Out-of-line parts of the replicate engine: the replicate frame and its invariant panics.

#include <string>

#include "vexlor/core/resample.hpp"

#include "runtime/os.hpp"

namespace vexlor::core {

ChaCha8Stream replicate_stream(std::uint64_t i, std::span<const std::uint64_t> seeds) {
  if (i >= seeds.size()) {
    panic("replicate index " + std::to_string(i) + " is beyond the " +
          std::to_string(seeds.size()) + " sub-seeds");
  }
  return stream_from_u64(seeds[i]);
}

namespace detail {

void panic_fill_short() { panic("fill returns one value per pending column"); }
void panic_collect_short() { panic("ordered collect yielded fewer results than items"); }

void release_batch_memory() { release_free_memory(); }

}  // namespace detail

}  // namespace vexlor::core
