// Returning freed memory to the system: glibc only; elsewhere nothing.

#include "runtime/os.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexlor::core::detail {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vexlor::core::detail
