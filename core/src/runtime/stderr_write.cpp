// Unbuffered writes to the standard error stream (file descriptor 2).

#include "runtime/os.hpp"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

#include <climits>

namespace vexlor::core::detail {

// Writes in a loop because one call may take only part of the text; an error other than an
// interrupted call ends the loop, and the rest of the text is dropped.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
#if defined(_WIN32)
    // Capped at INT_MAX so that the int result of _write can hold the count.
    const unsigned chunk = text.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(text.size());
    const int written = _write(2, text.data(), chunk);
    if (written < 0) return;
#else
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
#endif
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace vexlor::core::detail
