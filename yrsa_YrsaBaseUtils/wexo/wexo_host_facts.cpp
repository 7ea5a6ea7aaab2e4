/*
 * Gives callers host files and kernel names through one replaceable object: InstallHostFacts swaps
 * the pointer that CurrentHostFacts reads, and a null pointer selects the real host.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <sys/utsname.h>

#include <atomic>

namespace {

std::atomic<const WexoHostFacts*> g_installed{nullptr};

// Built on first use, so it also works while other static objects are being constructed.
const WexoHostFacts& real_host() {
    static const WexoHostFacts facts;
    return facts;
}

}  // namespace

// Trailing slashes go because ReadFile appends a path that starts with one: "/tmp/tree/" becomes
// "/tmp/tree", and "/" becomes the empty root.
WexoHostFacts::WexoHostFacts(std::string root, UnameFunction uname) : mRoot(std::move(root)), mUname(std::move(uname)) {
    while (!mRoot.empty() && mRoot.back() == '/') mRoot.pop_back();
}

std::optional<std::string> WexoHostFacts::ReadFile(const std::string& absolutePath) const {
    std::string content;
    if (sysio::read_file(mRoot + absolutePath, content) != 0) return std::nullopt;
    return content;
}

std::string WexoHostFacts::SystemName() const {
    struct utsname names {};
    int rc = mUname ? mUname(&names) : ::uname(&names);
    if (rc != 0) return std::string();
    return std::string(names.sysname);
}

std::string WexoHostFacts::MachineName() const {
    struct utsname names {};
    int rc = mUname ? mUname(&names) : ::uname(&names);
    if (rc != 0) return std::string();
    return std::string(names.machine);
}

const WexoHostFacts& CurrentHostFacts() {
    const WexoHostFacts* facts = g_installed.load();
    return facts ? *facts : real_host();
}

const WexoHostFacts* InstallHostFacts(const WexoHostFacts* facts) { return g_installed.exchange(facts); }
