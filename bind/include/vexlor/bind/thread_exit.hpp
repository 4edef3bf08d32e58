#pragma once
// The unwind with which the C library ends a thread (pthread_exit and
// cancellation; the interpreter ends a daemon thread so when it asks for the
// interpreter lock during exit). It runs destructors like an exception, and a
// catch-all that does not rethrow it aborts the process.

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace vexlor::bind {

#if defined(__GLIBCXX__)
using ThreadExit = abi::__forced_unwind;
#else
struct ThreadExit {};  // never thrown where the C++ library has no such unwind
#endif

}  // namespace vexlor::bind
