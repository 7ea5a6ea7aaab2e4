#pragma once

// The vendor libraries the module loads (the NVMe access libraries, the storelib variants) are entered through C
// functions, and nothing of C++ may come out of a C function. One that does all the same must not unwind into the
// module: the library's own frames would skip their clean-up, and the module's drivers would run their end steps
// and unload the library on the way, taking the exception object's code with it before anyone looked at it (the
// module then died of SIGSEGV mid-flash, saying nothing). Entered through CallLibraryEntry, anything that comes
// out ends the module at once, where it came out: std::terminate names the exception on standard error, whose last
// line the package reports for a module that left no document. Well-behaved libraries see no difference.
#include <utility>

template <typename Entry, typename... Args>
auto CallLibraryEntry(Entry entry, Args&&... args) noexcept {
    return entry(std::forward<Args>(args)...);
}
