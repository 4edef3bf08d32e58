// Operating-system entropy: getrandom on Linux; on Windows ProcessPrng where
// the system has it (bcryptprimitives.dll, looked up at run time since older
// systems lack it), else BCryptGenRandom with the system's preferred generator.

#include "runtime/os.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#endif

namespace vexlor::core::detail {

#if defined(_WIN32)

namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn find_process_prng() {
  HMODULE lib = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(GetProcAddress(lib, "ProcessPrng")));
}

}  // namespace

std::optional<std::string> os_entropy(unsigned char* bytes, std::size_t n) {
  // The library stays loaded for the life of the process, as the system keeps
  // it loaded anyway.
  static const ProcessPrngFn process_prng = find_process_prng();
  if (process_prng != nullptr) {
    if (process_prng(bytes, n)) return std::nullopt;
    return std::string("unexpected situation");
  }
  if (BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0) {
    return std::nullopt;
  }
  return std::string("unexpected situation");
}

#else

std::optional<std::string> os_entropy(unsigned char* bytes, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return std::nullopt;
}

#endif

}  // namespace vexlor::core::detail
