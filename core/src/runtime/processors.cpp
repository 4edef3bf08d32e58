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

namespace {

// The value of a "Name:\t..." line of /proc/self/status, or null.
const char* status_field(const char* text, const char* name) {
  const std::size_t len = std::strlen(name);
  for (const char* line = text; *line != '\0';) {
    if (std::strncmp(line, name, len) == 0) {
      const char* v = line + len;
      while (*v == ' ' || *v == '\t') ++v;
      return v;
    }
    const char* eol = std::strchr(line, '\n');
    if (eol == nullptr) break;
    line = eol + 1;
  }
  return nullptr;
}

// The process's threads, and whether its first thread has ended (it stays
// listed as a zombie until the whole process ends), from /proc/self/status:
// /proc's own view of this process, which holds in a pid namespace whose
// /proc is the host's (where getpid() numbers the process otherwise), and one
// read whatever the number of threads. System calls alone, no allocation.
// False when the file cannot be read.
bool read_status(std::uint64_t& threads, bool& first_ended) {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  std::size_t have = 0;
  for (ssize_t got; have < sizeof buf - 1 && (got = read(fd, buf + have, sizeof buf - 1 - have)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    have += std::size_t(got);
  }
  close(fd);
  buf[have] = '\0';
  const char* state = status_field(buf, "State:");
  const char* count = status_field(buf, "Threads:");
  if (state == nullptr || count == nullptr || *count < '0' || *count > '9') return false;
  threads = 0;
  for (; *count >= '0' && *count <= '9'; ++count) threads = threads * 10 + std::uint64_t(*count - '0');
  first_ended = *state == 'Z' || *state == 'X';
  return true;
}

}  // namespace

std::uint64_t thread_count() {
  std::uint64_t threads = 0;
  bool first_ended = false;
  return read_status(threads, first_ended) ? threads : 0;
}

std::uint64_t live_thread_count() {
  std::uint64_t threads = 0;
  bool first_ended = false;
  if (!read_status(threads, first_ended)) return 0;
  return first_ended && threads > 0 ? threads - 1 : threads;
}

#endif

}  // namespace vexlor::core::detail
