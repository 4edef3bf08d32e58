// Processor and thread counts: the processors of this process's affinity (on
// Windows over all its processor groups), and the threads of this process.

#include "runtime/os.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <bit>
#include <vector>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
std::uint64_t live_thread_count() { return 0; }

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
  // The entries of /proc/self/task, read with system calls alone: this runs
  // in an at-fork handler. (The thread count of /proc/self/stat is not
  // filled in under user-mode emulators.)
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  alignas(dirent64) char buf[4096];
  std::uint64_t n = 0;
  for (;;) {
    const ssize_t got = getdents64(fd, buf, sizeof buf);
    if (got < 0) n = 0;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      if (entry->d_name[0] != '.') ++n;
      at += entry->d_reclen;
    }
  }
  close(fd);
  return n;
}

std::uint64_t live_thread_count() {
  const std::uint64_t n = thread_count();
  if (n == 0) return 0;
  // The first thread of the process stays listed after it has ended, as a
  // zombie, until the whole process ends.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", static_cast<long>(getpid()));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return n;
  char buf[512];
  const ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return n;
  buf[got] = '\0';
  // "pid (name) state ...": the name may hold spaces and parentheses.
  const char* end = std::strrchr(buf, ')');
  if (end == nullptr || end[1] != ' ') return n;
  const char state = end[2];
  return state == 'Z' || state == 'X' ? n - 1 : n;
}

#endif

}  // namespace vexlor::core::detail
