// Processor count: the processors of this process's affinity on Linux (what the
// thread library's default pool sizes itself by), GetSystemInfo on Windows.

#include "runtime/os.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>

#include <cerrno>
#include <unistd.h>
#endif

namespace vexlor::core::detail {

#if defined(_WIN32)

std::uint64_t processor_count() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

#else

std::uint64_t processor_count() {
  // The mask grows until it holds every processor the system numbers.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int r = sched_getaffinity(0, size, set);
    const int count = r == 0 ? CPU_COUNT_S(size, set) : -1;
    CPU_FREE(set);
    if (r == 0) return static_cast<std::uint64_t>(count);
    if (errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint64_t>(online) : 0;
}

#endif

}  // namespace vexlor::core::detail
