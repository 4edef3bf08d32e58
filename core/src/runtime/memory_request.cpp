// Asking the system for a region of memory without keeping it: an anonymous private mapping
// on POSIX systems, a committed region on Windows (each is what a large allocation gets, so
// the system's accounting, its overcommit policy and the address space judge the request as
// they would judge the allocation).

#include "runtime/os.hpp"

#include <limits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace vexlor::core::detail {

bool can_have_memory(std::uint64_t bytes) {
  if (bytes == 0) return true;
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) return false;
  const auto size = static_cast<std::size_t>(bytes);
#if defined(_WIN32)
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return false;
  VirtualFree(p, 0, MEM_RELEASE);
  return true;
#else
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, size);
  return true;
#endif
}

}  // namespace vexlor::core::detail
