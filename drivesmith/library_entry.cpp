#include "drivesmith/library_entry.h"

#include "drivesmith/module_log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace {

struct Failures {
    std::mutex mutex;
    std::set<std::string> outOfUse;
    std::string firstLine;
};

Failures& failures() {
    static Failures kept;
    return kept;
}

// Set first, whatever else fails to be kept: the run's failure is never lost.
std::atomic<bool> g_anyFailure{false};

// One line on standard error: a what() text may hold line feeds or other control characters.
std::string one_line(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; },
                    ' ');
    return text;
}

}  // namespace

bool LibraryOutOfUse(const std::string& library) {
    Failures& kept = failures();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.outOfUse.count(library) != 0;
}

void TakeLibraryOutOfUse(const std::string& library, const char* entry, const char* what) noexcept {
    g_anyFailure.store(true);
    try {
        const std::string exception = what != nullptr ? one_line(what) : "an unknown exception";
        const std::string text = library + " let an exception out of " + entry + ": " + exception;
        {
            Failures& kept = failures();
            const std::lock_guard<std::mutex> lock(kept.mutex);
            kept.outOfUse.insert(library);
            if (kept.firstLine.empty())
                kept.firstLine = "Drivesmith: " + text + "; the library was not used any further\n";
        }
        ModuleLog("ERROR: " + text + "; the call failed, no further call goes into the library and it stays loaded");
    } catch (...) {
        // Out of memory: the library is still put out of use, so that nothing calls it again.
        try {
            Failures& kept = failures();
            const std::lock_guard<std::mutex> lock(kept.mutex);
            kept.outOfUse.insert(library);
        } catch (...) {
        }
    }
}

bool AnyLibraryFailed() { return g_anyFailure.load(); }

std::string LibraryFailureLine() {
    Failures& kept = failures();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.firstLine;
}

void ForgetLibraryFailures() {
    Failures& kept = failures();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    kept.outOfUse.clear();
    kept.firstLine.clear();
    g_anyFailure.store(false);
}
