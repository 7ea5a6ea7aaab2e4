#pragma once

// The vendor libraries the module loads (the NVMe access libraries, the storelib variants) are entered through C
// functions, and nothing of C++ may come out of a C function. One that lets an exception out all the same must not
// unwind into the module, nor end it on the spot: drives may have taken their image already, and a module ended
// there would leave no document naming them, and the hardware-access component installed. So an exception is caught
// where it comes out of the entry (CallLibraryEntry) and counts as that call's failure:
// - it is named, in the module log at once, and in one line on standard error at the module's end
//   (LibraryFailureLine), which the package reports;
// - the library is out of use for the rest of the run: no further call goes into it (a call that would is answered
//   with the same failure), whichever driver or adapter would make it; its state after the exception is not known;
// - it is never unloaded: the exception object was made and is destroyed by the library's code, and its unwinding
//   went through the library's frames, which its own clean-up code (atexit handlers, thread-local destructors) may
//   still reach; the handle stays open until the process ends;
// - the module goes on with what is left (other families, other libraries), writes its document with the drives that
//   took their image, runs its end steps and exits with 1 (drivesmith_entry.cpp).
// Well-behaved libraries see no difference.

#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

// Whether `library` (named as the module loaded it) let an exception out earlier in the run.
bool LibraryOutOfUse(const std::string& library);

// Takes `library` out of use after its `entry` let an exception out (`what`: its what(), or empty for one that is
// no std::exception); logs it. Never throws.
void TakeLibraryOutOfUse(const std::string& library, const char* entry, const char* what) noexcept;

// Whether any library let an exception out in this run: the run has failed.
bool AnyLibraryFailed();

// The line (with its line feed) the module writes on standard error at its end for the first library that let an
// exception out: "Drivesmith: <library> let an exception out of <entry>: <its what() or "an unknown exception">; the
// library was not used any further". Empty when none did (or when the line could not be kept).
std::string LibraryFailureLine();

// For tests: every library back in use, no failure kept.
void ForgetLibraryFailures();

// Calls `entry` of `library` with the arguments; `failure` is the call's answer when the library is out of use (the
// entry is then not called) or when an exception comes out of it.
template <typename Result, typename Entry, typename... Args>
Result CallLibraryEntry(const std::string& library, const char* entryName, Result failure, Entry entry,
                        Args&&... args) {
    if (LibraryOutOfUse(library)) return failure;
    try {
        return entry(std::forward<Args>(args)...);
    } catch (abi::__forced_unwind&) {
        // A thread's cancellation unwinds through here and must go on.
        throw;
    } catch (const std::exception& e) {
        TakeLibraryOutOfUse(library, entryName, e.what());
    } catch (...) {
        TakeLibraryOutOfUse(library, entryName, nullptr);
    }
    return failure;
}

// The same for an entry that returns nothing; false when it was not called or an exception came out of it.
template <typename Entry, typename... Args>
bool CallLibraryProcedure(const std::string& library, const char* entryName, Entry entry, Args&&... args) {
    if (LibraryOutOfUse(library)) return false;
    try {
        entry(std::forward<Args>(args)...);
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        TakeLibraryOutOfUse(library, entryName, e.what());
    } catch (...) {
        TakeLibraryOutOfUse(library, entryName, nullptr);
    }
    return false;
}
