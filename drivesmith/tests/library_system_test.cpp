// The module's own system(), which the vendor libraries it loads resolve to, against the C library's, on one table:
// what a library's command gets from its caller (descriptors, blocked and ignored signals, where what it leaves
// running lives) and the status the call gives back. The libraries were written against the C library's; the two
// differ only where the module's stops need it. Then the signal mask a program gets, on a table of every way a library
// starts one (system, popen, posix_spawn, posix_spawnp, fork and exec) by where it does.
#include "drivesmith/flash_signal_hold.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using SystemCall = int (*)(const char*);

// The C library's own system(), past the module's, which this executable defines (as the module does).
SystemCall c_library_system() {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc == nullptr ? nullptr : reinterpret_cast<SystemCall>(::dlsym(libc, "system"));
}

// The signals a row looks at, by name, among those a /proc status mask (hexadecimal, bit n-1 for signal n) holds.
std::string named_signals(const std::string& status, const std::string& field) {
    const size_t at = status.find(field + ":\t");
    if (at == std::string::npos) return "no " + field;
    const unsigned long long mask = std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
    std::string names;
    for (auto [signal, name] : {std::pair{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"}, {SIGTERM, "TERM"},
                                {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"}, {SIGCHLD, "CHLD"}}) {
        if ((mask >> (signal - 1)) & 1) names += std::string(names.empty() ? "" : " ") + name;
    }
    return field + ": " + names;
}

std::string masks_seen(const std::string& written) {
    return named_signals(written, "SigBlk") + "; " + named_signals(written, "SigIgn");
}

// What a process the command left running shares with the caller; the process is ended once looked at.
std::string background_seen(const std::string& written) {
    const pid_t pid = std::atoi(written.c_str());
    const std::string stat = zpkg_test::read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
    if (pid <= 1 || stat.empty()) return "no process running";
    int group = 0, session = 0;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, parent;
    fields >> state >> parent >> group >> session;
    ::kill(pid, SIGKILL);
    return std::string(session == ::getsid(0) ? "the caller's session" : "another session") + ", " +
           (group == ::getpgrp() ? "the caller's group" : "a group of its own");
}

struct Outcome {
    int status = 0;
    int error = 0;  // errno when the status is -1
    std::string seen;
    bool returnedAtOnce = false;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{status " << o.status << ", errno " << o.error << ", \"" << o.seen << "\", "
        << (o.returnedAtOnce ? "at once" : "after a while") << "}";
}

struct SystemCase {
    const char* name;
    // Done in the caller before the call (a process of its own for each call).
    std::function<void(const std::string& dir)> prepare;
    const char* command;  // null: system(NULL); the command may write to "$OUT"
    std::function<std::string(const std::string& written)> look;
    Outcome expected;                 // from both
    std::optional<Outcome> module;    // from the module's where it differs, for the module's stops
    // /bin/sh is bash, which keeps the signal mask it starts with (as on hosts whose /bin/sh it is); Debian's dash
    // clears it, so that what the call hands the shell never shows.
    bool bashAsTheShell = false;
    // The call comes from a thread the caller starts after `prepare` (a library's own thread).
    bool fromANewThread = false;
    // Done in the thread that calls, right before the call.
    std::function<void()> inTheCallingThread;
};

void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.name; }

void block(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

extern "C" void record_nothing(int) {}

// A descriptor the caller opened, as the given number.
void open_as(const std::string& path, int number, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ::dup3(fd, number, flags);
    ::close(fd);
}

// The status a child reports when it could not make bash its /bin/sh (not root, no mount namespaces).
constexpr int kNoShellOfItsOwn = -3;

// Calls `system` in a child process of the test, as the row prepares it, and reports what came of it. `asTheModule`:
// the child first installs what the module's entry installs (its stop handlers, its fork handler).
Outcome call_in_a_child(SystemCall system, const SystemCase& c, const std::string& dir, const std::string& out,
                        bool asTheModule = false) {
    int report[2];
    if (::pipe(report) != 0) return {-2, errno, "no pipe", false};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::setenv("OUT", out.c_str(), 1);
        // Whatever the test itself was started with (a run under nohup, a shell's background job): each row starts
        // from nothing blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD})
            handle(signal, SIG_DFL);
        // In a mount namespace of this child's own: the host's /bin/sh stays as it is.
        if (c.bashAsTheShell &&
            (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("/bin/bash", "/bin/sh", nullptr, MS_BIND, nullptr) != 0)) {
            const std::string text = std::to_string(kNoShellOfItsOwn) + "\n" + std::to_string(errno) + "\n0\n";
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        }
        if (asTheModule) InstallFlashSignalHandlers();
        if (c.prepare) c.prepare(dir);
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        int error = 0;
        const auto call = [&] {
            if (c.inTheCallingThread) c.inTheCallingThread();
            errno = 0;
            status = system(c.command);
            error = status == -1 ? errno : 0;
        };
        if (c.fromANewThread) std::thread(call).join();
        else call();
        const bool atOnce = std::chrono::steady_clock::now() - start < std::chrono::seconds(3);
        const std::string written = zpkg_test::read_file_or_empty(out);
        const std::string seen = c.look ? c.look(written) : written;
        const std::string text = std::to_string(status) + "\n" + std::to_string(error) + "\n" +
                                 (atOnce ? "1" : "0") + "\n" + seen;
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(report[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    Outcome o;
    std::istringstream lines(text);
    std::string atOnce;
    lines >> o.status >> o.error >> atOnce;
    lines.ignore(1);
    std::getline(lines, o.seen, '\0');
    o.returnedAtOnce = atOnce == "1";
    return o;
}

const SystemCase kCases[] = {
    {"ADescriptorTheCallerOpenedStaysOpen",
     [](const std::string& dir) { open_as(dir + "/seven", 7, 0); },
     "echo through-seven >&7 && echo written > \"$OUT\"", nullptr, {0, 0, "written\n", true}},
    {"ACloseOnExecDescriptorStaysOut",
     [](const std::string& dir) { open_as(dir + "/eight", 8, O_CLOEXEC); },
     "{ echo x >&8; } 2> /dev/null && echo written > \"$OUT\" || echo refused > \"$OUT\"", nullptr,
     {0, 0, "refused\n", true}},
    {"TheCallersBlockedAndIgnoredSignalsArePassedOn",
     [](const std::string&) {
         block({SIGUSR1, SIGTERM});
         handle(SIGHUP, SIG_IGN);
         handle(SIGUSR2, SIG_IGN);
         // Handled in the caller: at its default in the command, as exec leaves it.
         handle(SIGINT, record_nothing);
         handle(SIGPIPE, record_nothing);
     },
     "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$OUT\"", masks_seen,
     {0, 0, "SigBlk: TERM USR1; SigIgn: HUP USR2", true}, std::nullopt, true},
    // What the command leaves running stays in the caller's session, among the run's processes; the call returns
    // at once. In the module it is in the command's group, out of reach of a stop sent to the module's group.
    {"ACommandInTheBackgroundStaysInTheCallersSession", nullptr, "sleep 30 & echo $! > \"$OUT\"", background_seen,
     {0, 0, "the caller's session, the caller's group", true},
     Outcome{0, 0, "the caller's session, a group of its own", true}},
    {"AnExitStatus", nullptr, "exit 3", nullptr, {3 << 8, 0, "", true}},
    {"AnEndBySignal", nullptr, "kill -TERM $$", nullptr, {SIGTERM, 0, "", true}},
    {"ACommandTheShellCannotFind", nullptr, "zpkg-no-such-command-anywhere 2> /dev/null", nullptr,
     {127 << 8, 0, "", true}},
    {"NoCommandAsksWhetherAShellIsThere", nullptr, nullptr, nullptr, {1, 0, "", true}},
    // With SIGCHLD ignored the kernel reaps the command at once: its status cannot be read, which is no success.
    {"SigchldIgnoredByTheCaller", [](const std::string&) { handle(SIGCHLD, SIG_IGN); }, "exit 0", nullptr,
     {-1, ECHILD, "", true}},
};

// Every way a library starts a program, each as the module has it and as the C library has it; each runs the command
// through /bin/sh and gives its wait status.
struct Starter {
    const char* name;
    SystemCall module;
    SystemCall libc;
};

template <typename Function>
Function from_libc(const char* name) {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc == nullptr ? nullptr : reinterpret_cast<Function>(::dlsym(libc, name));
}

using PopenCall = FILE* (*)(const char*, const char*);
using SpawnCall = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);

int through_popen(PopenCall open, const char* command) {
    FILE* stream = open(command, "r");
    if (stream == nullptr) return -1;
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stream) > 0) {
    }
    return ::pclose(stream);
}

int through_spawn(SpawnCall spawn, const char* program, const char* command) {
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    if (const int error = spawn(&pid, program, nullptr, nullptr, argv, environ); error != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A library's own fork and exec: the same in both, but for what the module's process adds to every fork.
int through_fork(const char* command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 ? status : -1;
}

const Starter kStarters[] = {
    {"system", &::system, nullptr},
    {"popen", [](const char* c) { return through_popen(&::popen, c); },
     [](const char* c) { return through_popen(from_libc<PopenCall>("popen"), c); }},
    {"posix_spawn", [](const char* c) { return through_spawn(&::posix_spawn, "/bin/sh", c); },
     [](const char* c) { return through_spawn(from_libc<SpawnCall>("posix_spawn"), "/bin/sh", c); }},
    {"posix_spawnp", [](const char* c) { return through_spawn(&::posix_spawnp, "sh", c); },
     [](const char* c) { return through_spawn(from_libc<SpawnCall>("posix_spawnp"), "sh", c); }},
    {"fork_and_exec", through_fork, through_fork},
};

void PrintTo(const Starter& s, std::ostream* os) { *os << s.name; }

// Where a library starts a program, and the mask the program gets. A drive's hold blocks the four stops in the
// flashing thread, and in a thread started within it: the module's way of taking a stop. The C library's way hands the
// program the thread's mask as it is, with which the program and whatever it leaves running would ignore every stop
// (a leftover of its would hold the run for the whole grace); the module's, the mask the library's code set.
const SystemCase kMaskCases[] = {
    {"OutsideAnyHold", [](const std::string&) { block({SIGUSR1}); }, nullptr, masks_seen,
     {0, 0, "SigBlk: USR1; SigIgn: ", true}, std::nullopt, true},
    {"WithinADrivesHold",
     [](const std::string&) {
         block({SIGUSR1});
         new CFlashSignalHold;  // held until the child ends
     },
     nullptr, masks_seen, {0, 0, "SigBlk: HUP INT QUIT TERM USR1; SigIgn: ", true},
     Outcome{0, 0, "SigBlk: USR1; SigIgn: ", true}, true},
    // The flashing thread's own code blocks one of the four within the hold: that block is the library's.
    {"WithinAHoldWhoseCodeBlocksAStopItself",
     [](const std::string&) {
         block({SIGUSR1});
         new CFlashSignalHold;
         block({SIGTERM});
     },
     nullptr, masks_seen, {0, 0, "SigBlk: HUP INT QUIT TERM USR1; SigIgn: ", true},
     Outcome{0, 0, "SigBlk: TERM USR1; SigIgn: ", true}, true},
    {"FromAThreadStartedWithinAHold",
     [](const std::string&) {
         block({SIGUSR1});
         new CFlashSignalHold;
     },
     nullptr, masks_seen, {0, 0, "SigBlk: HUP INT QUIT TERM USR1; SigIgn: ", true},
     Outcome{0, 0, "SigBlk: USR1; SigIgn: ", true}, true, true},
    // A library blocks a stop for its own thread, started within the hold: its programs get it blocked, as outside
    // a hold.
    {"FromAThreadStartedWithinAHoldThatBlocksAStopItself",
     [](const std::string&) {
         block({SIGUSR1});
         new CFlashSignalHold;
     },
     nullptr, masks_seen, {0, 0, "SigBlk: HUP INT QUIT TERM USR1; SigIgn: ", true},
     Outcome{0, 0, "SigBlk: INT USR1; SigIgn: ", true}, true, true, [] { block({SIGINT}); }},
};

class LibraryStarts : public ::testing::TestWithParam<std::tuple<Starter, SystemCase>> {};

TEST_P(LibraryStarts, HandTheProgramTheLibrarysOwnMask) {
    const auto& [starter, base] = GetParam();
    SystemCase c = base;
    c.command = "grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$OUT\"";
    const SystemCall libc = starter.libc ? starter.libc : c_library_system();
    ASSERT_NE(libc, nullptr);
    zpkg_test::ScratchDir dir;
    const Outcome fromLibc = call_in_a_child(libc, c, dir.path(), dir / "libc.out");
    if (fromLibc.status == kNoShellOfItsOwn) GTEST_SKIP() << "bash could not be made /bin/sh: errno " << fromLibc.error;
    const Outcome fromModule = call_in_a_child(starter.module, c, dir.path(), dir / "module.out", true);
    EXPECT_EQ(fromLibc, c.expected) << "the C library's";
    EXPECT_EQ(fromModule, c.module.value_or(c.expected)) << "the module's";
}

INSTANTIATE_TEST_SUITE_P(Table, LibraryStarts, ::testing::Combine(::testing::ValuesIn(kStarters),
                                                                  ::testing::ValuesIn(kMaskCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The module's calls are its own in this executable, as in the module's.
TEST(LibraryStarts, AreTheModulesOwn) {
    EXPECT_NE(from_libc<PopenCall>("popen"), &::popen);
    EXPECT_NE(from_libc<SpawnCall>("posix_spawn"), &::posix_spawn);
    EXPECT_NE(from_libc<SpawnCall>("posix_spawnp"), &::posix_spawnp);
    EXPECT_NE(from_libc<int (*)(int, const sigset_t*, sigset_t*)>("pthread_sigmask"), &::pthread_sigmask);
}

class LibrarySystem : public ::testing::TestWithParam<SystemCase> {};

TEST_P(LibrarySystem, GivesTheCommandWhatTheCLibrarysGivesButForTheStops) {
    const SystemCase& c = GetParam();
    const SystemCall libc = c_library_system();
    ASSERT_NE(libc, nullptr);
    ASSERT_NE(libc, &::system) << "system() is not the module's in this executable";
    zpkg_test::ScratchDir dir;
    const Outcome fromLibc = call_in_a_child(libc, c, dir.path(), dir / "libc.out");
    if (fromLibc.status == kNoShellOfItsOwn) GTEST_SKIP() << "bash could not be made /bin/sh: errno " << fromLibc.error;
    const Outcome fromModule = call_in_a_child(&::system, c, dir.path(), dir / "module.out");
    EXPECT_EQ(fromLibc, c.expected) << "the C library's";
    EXPECT_EQ(fromModule, c.module.value_or(c.expected)) << "the module's";
}

INSTANTIATE_TEST_SUITE_P(Table, LibrarySystem, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
