#pragma once
// The unwind with which the C library ends a thread (pthread_exit and
// cancellation; the interpreter ends a daemon thread so when it asks for the
// interpreter lock during exit). It runs destructors like an exception, and a
// catch-all that does not rethrow it aborts the process.

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

// The unwind carries no object, so a handler that catches it binds its
// reference to none, which the undefined-behaviour sanitizer reports: the
// functions with such a handler opt out of its checks, and hold no more than
// the guard itself.
#if defined(__GNUC__)
#define VEXLOR_CATCHES_THREAD_EXIT __attribute__((no_sanitize_undefined))
#else
#define VEXLOR_CATCHES_THREAD_EXIT
#endif

namespace vexlor::bind {

#if defined(__GLIBCXX__)
using ThreadExit = abi::__forced_unwind;
#else
struct ThreadExit {};  // never thrown where the C++ library has no such unwind
#endif

}  // namespace vexlor::bind
