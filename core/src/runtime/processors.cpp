// Processor and thread counts: the processors of this process's affinity (on
// Windows over all its processor groups), and the threads of this process.

#include "runtime/os.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <bit>
#include <vector>
#else
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vexlor::core::detail {

#if defined(_WIN32)

std::uint64_t processor_count() {
  HANDLE self = GetCurrentProcess();
  // A process that spans several processor groups may run on every active
  // processor of each; the affinity mask below covers one group only.
  USHORT groups = 0;
  if (!GetProcessGroupAffinity(self, &groups, nullptr) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER && groups > 1) {
    std::vector<USHORT> ids(groups);
    if (GetProcessGroupAffinity(self, &groups, ids.data())) {
      std::uint64_t total = 0;
      for (USHORT i = 0; i < groups; ++i) total += GetActiveProcessorCount(ids[i]);
      if (total > 0) return total;
    }
  }
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(self, &process, &system) && process != 0) {
    return static_cast<std::uint64_t>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

std::uint64_t thread_count() { return 0; }

#else

std::uint64_t processor_count() {
  // The calling thread's affinity, read afresh: the mask grows until it holds
  // every processor the system numbers.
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

std::uint64_t thread_count() {
  // Field 20 of /proc/self/stat, after the command name in parentheses (which
  // may itself hold spaces and parentheses). Only system calls: this runs in
  // an at-fork handler.
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  std::size_t len = 0;
  while (len < sizeof buf) {
    const ssize_t r = read(fd, buf + len, sizeof buf - len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    len += static_cast<std::size_t>(r);
  }
  close(fd);
  std::size_t i = len;
  while (i > 0 && buf[i - 1] != ')') --i;
  if (i == 0) return 0;
  // buf[i] starts field 3; field 20 follows 17 more spaces.
  int field = 2;
  for (; i < len && field < 20; ++i) {
    if (buf[i] == ' ') ++field;
  }
  std::uint64_t n = 0;
  bool any = false;
  for (; i < len && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    n = n * 10 + std::uint64_t(buf[i] - '0');
    any = true;
  }
  return any ? n : 0;
}

#endif

}  // namespace vexlor::core::detail
