#pragma once
// The operating-system services the core needs beyond the standard
// library. Each lives in its own file, which alone knows the operating system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexlor::core::detail {

// The processors this process may run on, as the operating system reports
// them now (on Linux the calling thread's affinity); 0 when it reports none.
std::uint64_t processor_count();

// The threads of this process as /proc counts them (a pid namespace that
// keeps the host's /proc included), in one read whatever their number, with
// system calls alone; 0 when unknown, and always on Windows.
std::uint64_t thread_count();

// The same, less the first thread once it has ended (it stays listed as a
// zombie until the whole process ends); 0 when unknown, and always on Windows.
std::uint64_t live_thread_count();

// Fills the n bytes with operating-system entropy. On failure returns the
// source's description of it and leaves the bytes unspecified.
std::optional<std::string> os_entropy(unsigned char* bytes, std::size_t n);

// Writes text to the standard error stream unbuffered, in as few writes as the
// system allows, so that a line arrives whole whatever thread writes it. A
// failed write is dropped.
void write_stderr(std::string_view text);

// Advises the system to back the whole huge pages inside [p, p + bytes), not
// yet written, with huge pages. Only advice; a system without it ignores it.
void advise_huge_pages(void* p, std::size_t bytes);

// Hands the memory that the allocator keeps after frees (each thread's own cache of it
// among them) back to the system where the allocator can. Only a request; slow enough to
// call between batches, not inside loops.
void release_free_memory();

// Whether the system grants `bytes` of private, writable memory now: a region of that size is
// asked for as a large allocation asks for it, never written, and given back at once, so it
// costs one request and no memory. False for a size beyond the address space.
bool can_have_memory(std::uint64_t bytes);

}  // namespace vexlor::core::detail
