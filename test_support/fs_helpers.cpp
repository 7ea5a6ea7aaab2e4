/*
 * Gives tests their files, tree listings, text conversions and special process surroundings. The
 * file helpers mostly throw when a step fails, whereas the namespace helpers report a reason,
 * since a machine may not allow them. The RunCases functions differ only in launcher and
 * environment and share run_cases_through, which starts this same executable again with a filter.
 * MountNamespaceHolder instead forks a child and steers it through two pipes.
 */
#include "test_support/fs_helpers.h"

#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace zpkg_test {

void write_file(const std::string& path, const std::string& data, mode_t mode) {
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    if (int e = sysio::write_file(path, data, mode, false))
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(e));
    // The umask cuts a mode given at creation: 0755 under umask 077 would end as 0700. chmod sets
    // the exact bits.
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

std::string read_file(const std::string& path) {
    std::string out;
    if (int e = sysio::read_file(path, out)) throw std::runtime_error("cannot read " + path + ": " + std::strerror(e));
    return out;
}

std::string read_file_or_empty(const std::string& path, bool* found) {
    std::string out;
    bool ok = sysio::read_file(path, out) == 0;
    if (found) *found = ok;
    // A read that fails part way also gives an empty text, so only `found` tells a failure from an
    // empty file.
    return ok ? out : std::string();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> links_leading_out(const std::string& root) {
    namespace fs = std::filesystem;
    // The root is resolved too, because the link targets below are compared as resolved paths and
    // the root may itself be reached through a link.
    const std::string real_root = fs::canonical(root).string();
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
        if (!it->is_symlink()) continue;
        std::error_code loop;
        const std::string leads_to = fs::weakly_canonical(it->path(), loop).string();
        if (loop) continue;
        // The added "/" keeps a sibling out of the match: with the root /t/root, the target
        // /t/root2/x is rightly listed.
        if (leads_to != real_root && leads_to.rfind(real_root + "/", 0) != 0)
            out.push_back(it->path().string() + " -> " + leads_to);
    }
    return out;
}

void set_file_times(const std::string& path, time_t seconds) {
    // The first entry is the access time, the second the modification time. AT_SYMLINK_NOFOLLOW
    // below changes a link itself, not its target.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
}

time_t access_time_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path + ": " + std::strerror(errno));
    return st.st_atim.tv_sec;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no such path " + path);
    return st.st_mode & 07777;
}

void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/bash\n" + body + "\n", 0755);
}

std::vector<std::string> tree_of(const std::string& root) {
    std::vector<std::string> names;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it)
        names.push_back(it->path().lexically_relative(root).string());
    // Directory order differs between file systems, so sorting is what makes two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The loop stops at the end of the text, so a final line feed adds no empty line, while blank
    // lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
    // An empty needle would match at the same position forever, as the search moves on by the
    // needle's length.
    if (needle.empty()) return 0;
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

namespace {

// Decodes one code point per round and writes it as one or two UTF-16 units. The input must be
// valid UTF-8: the lead byte alone sets the length, and continuation bytes are not checked.
std::u16string to_utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; len = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; len = 3; }
        else { cp = c & 0x07; len = 4; }
        // Each further byte adds six bits: C3 A9 starts with cp = 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        for (size_t k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            // Code points beyond 16 bits become a surrogate pair: 0x1F600 leaves 0xF600, which
            // gives 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace

std::string utf16le_with_bom(const std::string& utf8) {
    // The mark is U+FEFF with its low byte first, like the units after it: "A" gives FF FE 41 00.
    std::string out = "\xFF\xFE";
    for (char16_t u : to_utf16(utf8)) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::string utf16be_with_bom(const std::string& utf8) {
    std::string out = "\xFE\xFF";
    for (char16_t u : to_utf16(utf8)) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
    return out;
}

namespace {

// The cases of this executable that `filter` names, run alone through `launcher` (the executable and its arguments
// come after it).
CasesRun run_cases_through(const std::vector<std::string>& launcher, const std::string& filter,
                           const std::vector<std::string>& env = {}) {
    CasesRun run;
    std::string self;
    // Read here: a launcher's own /proc/self/exe is the launcher.
    if (!sysio::read_link("/proc/self/exe", self)) {
        run.output = std::string("cannot read /proc/self/exe: ") + std::strerror(errno);
        return run;
    }
    sysio::SpawnOptions options;
    options.search_path = true;
    options.timeout = std::chrono::seconds(300);
    // Only the outer run writes a report.
    options.env_unset = {"GTEST_OUTPUT"};
    // Set for the launcher, from which the test executable inherits it.
    options.env_set = env;
    std::vector<std::string> argv = launcher;
    // The launcher's own arguments must come first; with an empty launcher the executable is
    // itself the program started.
    argv.insert(argv.end(), {self, "--gtest_filter=" + filter});
    const sysio::SpawnResult result = sysio::spawn(argv, options);
    // Standard error follows the whole of standard output, so the text does not show how the two
    // were interleaved.
    run.output = result.out + result.err;
    if (!result.started) run.output += std::string("the launcher did not start: ") + std::strerror(result.start_error);
    if (result.timed_out) run.output += "\n(timed out)";
    run.exit_code = result.exit_code();
    return run;
}

}  // namespace

CasesRun RunCasesInANewPidNamespace(const std::string& filter, bool without_process_descriptors) {
    if (without_process_descriptors) {
        // zpkg-no-pidfd comes first, so that unshare and the cases all run beneath it.
        return run_cases_through({std::string(kBinDir) + "/zpkg-no-pidfd", "unshare", "--pid", "--fork", "--mount-proc",
                                  "--"},
                                 filter, {"ZPKG_TEST_NO_PIDFD=1"});
    }
    return run_cases_through({"unshare", "--pid", "--fork", "--mount-proc", "--"}, filter);
}

CasesRun RunCasesWithAForeignProc(const std::string& filter, bool no_proc) {
    if (no_proc) return run_cases_through({}, filter, {"ZPKG_TEST_HIDE_PROC=1"});
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The inner unshare has no --mount-proc, so the cases keep seeing the /proc of the outer
    // namespace. Options already in ASAN_OPTIONS are kept in front: "a=1" becomes
    // "a=1:detect_leaks=0".
    return run_cases_through({"unshare", "--pid", "--fork", "--mount-proc", "--", "unshare", "--pid", "--fork", "--"},
                             filter,
                             {std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan ? std::string(asan) + ":" : "") +
                              "detect_leaks=0"});
}

CasesRun RunCasesWithoutProcessDescriptors(const std::string& filter) {
    return run_cases_through({std::string(kBinDir) + "/zpkg-no-pidfd"}, filter, {"ZPKG_TEST_NO_PIDFD=1"});
}

std::optional<std::string> EnterPrivateMountNamespace() {
    // The static runs its initialiser once, so later calls return the first outcome, a failure
    // included, and do not unshare again.
    static const std::optional<std::string> outcome = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "mounting needs root, and this test runs as uid " + std::to_string(::geteuid());
        if (::unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace: ") + std::strerror(errno);
        // A new mount namespace copies the propagation of its mounts. Where "/" is shared, later
        // mounts would still reach the host's namespace, so the whole tree is made private first.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make the mount namespace private: ") + std::strerror(errno);
        }
        return std::nullopt;
    }();
    return outcome;
}

// The child reports over `ready` with one byte, 0 for success, and then blocks on `release` until
// the parent closes its end. The constructor returns only after that byte or the child's end, so
// the mounts are in place once why() is empty.
MountNamespaceHolder::MountNamespaceHolder(const std::vector<std::pair<std::string, std::string>>& binds,
                                           const std::vector<std::string>& opens) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        why_ = std::string("no pipe: ") + std::strerror(errno);
        return;
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
        why_ = std::string("no pipe: ") + std::strerror(errno);
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // System calls only: the test process may have threads.
        ::close(ready[0]);
        ::close(release[1]);
        // Holds the first failure; each later step runs only while it is 0, so the reported cause
        // is not overwritten.
        int error = 0;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = errno;
        }
        for (const auto& [source, target] : binds) {
            if (error == 0 && ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) error = errno;
        }
        // Kept open until the process ends.
        for (const std::string& file : opens) {
            if (error == 0 && ::open(file.c_str(), O_RDONLY | O_CLOEXEC) < 0) error = errno;
        }
        // The high bit marks a failure and the low seven bits carry the errno: EPERM, which is 1,
        // travels as 0x81 and is masked back to 1 by the parent.
        const unsigned char answer = static_cast<unsigned char>(error == 0 ? 0 : (error & 0xFF) | 0x80);
        if (::write(ready[1], &answer, 1) != 1 || error != 0) ::_exit(1);
        char byte;
        // read() gives 0 once the write end is closed, also when the test process dies. The child
        // had to close its own copy of that end, or this would never happen. An interrupted read
        // gives -1 and the loop goes on.
        while (::read(release[0], &byte, 1) != 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    if (pid_ < 0) {
        why_ = std::string("no process: ") + std::strerror(errno);
    } else {
        unsigned char answer = 0xFF;
        // The parent has closed its copy of the write end, so a child that dies early shows up
        // here as an end of file, not as a hang.
        if (::read(ready[0], &answer, 1) != 1) {
            why_ = "the process ended before it held a mount namespace";
        } else if (answer != 0) {
            why_ = std::string("no mount namespace of its own: ") + std::strerror(answer & 0x7F);
        }
    }
    ::close(ready[0]);
    // Collects the child and closes the pipe at once; why_ stays set for the caller.
    if (why_) end();
}

// The pipe must be closed before the wait, since the child exits only on that close. Both fields
// go back to -1, so a second call, such as the destructor's after an explicit end(), does nothing.
void MountNamespaceHolder::end() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
        int status = 0;
        // A signal can interrupt the wait; without the retry the child would be left as a zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

}  // namespace zpkg_test
