#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zpkg_test {

// Writes the bytes (creating parent folders) and sets the mode. Throws on failure: a fixture that cannot be
// built is a broken test, not a finding.
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644);
// The whole file; throws when it cannot be read.
std::string read_file(const std::string& path);
// The whole file, or std::nullopt-like empty flag through `found`.
std::string read_file_or_empty(const std::string& path, bool* found = nullptr);
bool exists(const std::string& path);   // without following a final link
// The symbolic links below the root (as "path -> where it leads") that lead out of it as the kernel resolves them
// (a dangling rest taken by its name); a link cycle leads nowhere and is not listed.
std::vector<std::string> links_leading_out(const std::string& root);
mode_t mode_of(const std::string& path); // permission bits incl. sticky/setid; throws when missing
// Sets a file's access and change-of-content times (seconds since the epoch); reads the access time. With both
// set to one old time, any read moves the access time, also on file systems mounted relatime.
void set_file_times(const std::string& path, time_t seconds);
time_t access_time_of(const std::string& path);  // throws when missing
// An executable bash script with the given body (a "#!/bin/bash" line is added).
void write_script(const std::string& path, const std::string& body);
// Every entry below the root as its path relative to the root ("sub", "sub/x.bin"), sorted; links not followed.
std::vector<std::string> tree_of(const std::string& root);
// Lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);
// Number of non-overlapping occurrences of needle in haystack.
size_t count_of(const std::string& haystack, const std::string& needle);
// UTF-16 encodings of an ASCII/UTF-8 text, with a byte-order mark.
std::string utf16le_with_bom(const std::string& utf8);
std::string utf16be_with_bom(const std::string& utf8);

// Runs the cases `filter` names of this test executable again, alone, in a new PID namespace with a /proc of its
// own, as a container started without a session of its own runs them: the leader of their session and of their
// process group lives outside the namespace, and /proc and getsid() show both as 0. Its exit status (-1 when it
// did not exit) and what it printed, standard output and error together. With `without_process_descriptors`, also as
// RunCasesWithoutProcessDescriptors runs them. Needs root.
struct CasesRun {
    int exit_code = -1;
    std::string output;
};
CasesRun RunCasesInANewPidNamespace(const std::string& filter, bool without_process_descriptors = false);

// Runs the cases again, alone, where /proc is not the process table of their PID namespace: in a new PID namespace
// inside one that has a /proc of its own, so that /proc lists the outer namespace's processes under its numbers
// (`unshare --pid --fork` without a /proc of its own), without the sanitizer's leak check at the end (it reads the
// process's threads from /proc by its pid); or, with `no_proc`, with ZPKG_TEST_HIDE_PROC=1 in their environment, for
// cases that hide /proc themselves once started (a sanitizer's runtime reads it as the process starts and ends).
// Needs root.
CasesRun RunCasesWithAForeignProc(const std::string& filter, bool no_proc = false);

// Runs the cases again, alone, as on a kernel without process descriptors (zpkg-no-pidfd: pidfd_open and
// pidfd_send_signal answer ENOSYS, in them and in everything they start), with ZPKG_TEST_NO_PIDFD=1 in their
// environment so that they can tell.
CasesRun RunCasesWithoutProcessDescriptors(const std::string& filter);

// Makes the test process's own private mount namespace (once; before any thread starts), so that what a test
// mounts is seen by it and its children only and goes with the process. Nothing when it is in place, else the
// reason it cannot be (not root, no namespaces here).
std::optional<std::string> EnterPrivateMountNamespace();

// A process in a private mount namespace of its own, made from this one's mounts of the moment, as a container or
// "unshare -m" started now would, that bind-mounts each (source, target) folder pair there: mounts that no mount
// table of this namespace shows. (The copies of this namespace's mounts are no such hold: the kernel takes a copy
// off when its mount point is removed here, unless something holds the copy, as a file of `opens`.) Then it opens
// each file of `opens` there, read-only, and keeps it open. They go when the process ends (end(), at the latest the
// destructor). Needs root; the targets and the files must exist.
class MountNamespaceHolder {
public:
    explicit MountNamespaceHolder(const std::vector<std::pair<std::string, std::string>>& binds = {},
                                  const std::vector<std::string>& opens = {});
    ~MountNamespaceHolder() { end(); }
    MountNamespaceHolder(const MountNamespaceHolder&) = delete;
    MountNamespaceHolder& operator=(const MountNamespaceHolder&) = delete;

    // Nothing when the process holds its namespace, else why it does not.
    const std::optional<std::string>& why() const { return why_; }
    // Ends the process and waits for it.
    void end();

private:
    pid_t pid_ = -1;
    int release_ = -1;  // the process ends when this is closed
    std::optional<std::string> why_;
};

}  // namespace zpkg_test
