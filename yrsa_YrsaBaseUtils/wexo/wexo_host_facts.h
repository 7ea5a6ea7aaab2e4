#pragma once

#include <functional>
#include <optional>
#include <string>

struct utsname;

// Where the Wexo classes learn facts about the host: files under /etc and /proc, and the kernel's own names.
// Production code reads the real host; tests put a fixture tree and a stand-in uname in force.
class WexoHostFacts {
public:
    using UnameFunction = std::function<int(struct utsname*)>;

    // Reads host files below `root` ("" is the real root) and asks `uname` (null: the system call).
    explicit WexoHostFacts(std::string root = "", UnameFunction uname = nullptr);

    // Content of a host file named by its absolute path (e.g. "/etc/vmware-release"); nothing when it is missing
    // or cannot be read.
    std::optional<std::string> ReadFile(const std::string& absolutePath) const;
    // The kernel's system name ("Linux", "VMkernel"); empty when it cannot be read.
    std::string SystemName() const;
    // The kernel's hardware name ("x86_64", "aarch64"); empty when it cannot be read.
    std::string MachineName() const;

    const std::string& Root() const { return mRoot; }

private:
    std::string mRoot;
    UnameFunction mUname;
};

// The facts in force: the real host unless a test installed others.
const WexoHostFacts& CurrentHostFacts();
// Puts facts in force (null puts the real host back) and returns the previous ones; the caller keeps ownership
// and restores the previous facts before destroying its own.
const WexoHostFacts* InstallHostFacts(const WexoHostFacts* facts);
