// How long a simulated service lives: until it is stopped, or until the test process that started it is gone,
// however that process ended, or its forks' process is, at whatever point of its start; a process forked from a test
// process has services of its own. A service is signalled only by the process that started it, while its number is
// still its own.
#include "test_support/redfish_sim/redfish_sim.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/process_handle.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Guards a hang only: every wait below ends on an event long before it on a loaded machine.
constexpr auto kEventBound = 30s;

bool Listens(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Until nothing listens on the port any more, within a bound for a service that never ends.
bool EndsListening(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Listens(port)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Whether the process has ended (a zombie not reaped yet has) within the bound.
bool EndsWithin(const sysio::ProcessHandle& process, std::chrono::milliseconds bound) {
    if (process.by_descriptor()) {
        pollfd ended{process.fd(), POLLIN, 0};
        while (true) {
            const int ready = ::poll(&ended, 1, static_cast<int>(bound.count()));
            if (ready < 0 && errno == EINTR) continue;
            return ready == 1;
        }
    }
    for (const auto end = std::chrono::steady_clock::now() + bound; !process.ended();) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A process other than this one that has the file open (the same file, whatever the name it was opened by), or -1.
pid_t HolderOf(const std::string& file) {
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0) return -1;
    for (const pid_t pid : sysio::list_process_ids()) {
        if (pid == ::getpid()) continue;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), ::closedir);
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir.get())) {
            struct stat seen {};
            if (entry->d_name[0] != '.' && ::stat((fds + "/" + entry->d_name).c_str(), &seen) == 0 &&
                seen.st_dev == target.st_dev && seen.st_ino == target.st_ino)
                return pid;
        }
    }
    return -1;
}

// The status of the service root's GET with the curl tool, trusting the service's own certificate; 0 without an
// answer.
int RootStatus(const zpkg_test::RedfishSim& sim) {
    sysio::SpawnOptions options;
    options.timeout = kEventBound;
    const sysio::SpawnResult run = sysio::spawn({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                                 sim.identity().cert, sim.Url("/redfish/v1/")},
                                                options);
    return run.exit_code() == 0 ? std::atoi(run.out.c_str()) : 0;
}

TEST(RedfishSimLifetime, AStoppedServiceListensNoMoreAndStartsAgainOnItsPort) {
    zpkg_test::ScratchDir dir;
    zpkg_test::RedfishSim sim(dir);
    ASSERT_TRUE(sim.Start());
    const int port = sim.port();
    EXPECT_TRUE(Listens(port));
    sim.Stop();
    EXPECT_FALSE(Listens(port));
    ASSERT_TRUE(sim.Start(port));
    EXPECT_TRUE(Listens(port));
}

TEST(RedfishSimLifetime, AKilledTestProcesssServicesEndButNotThoseOfTheProcessItWasForkedFrom) {
    zpkg_test::ScratchDir dir;
    zpkg_test::RedfishSim parents(dir);
    ASSERT_TRUE(parents.Start());

    int port_pipe[2], go_pipe[2];
    ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go_pipe, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test process of its own, started as a fork of one that has services: killed outright, it stops nothing.
        ::close(port_pipe[0]);
        ::close(go_pipe[1]);
        zpkg_test::RedfishSim own(dir);
        int port = own.Start() ? own.port() : -1;
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(3);
        char go = 0;
        if (::read(go_pipe[0], &go, 1) != 1) ::_exit(4);
        ::kill(::getpid(), SIGKILL);
        ::_exit(5);
    }
    ::close(port_pipe[1]);
    ::close(go_pipe[0]);
    int port = -1;
    const bool told = ReadAll(port_pipe[0], &port, sizeof port);
    ::close(port_pipe[0]);
    EXPECT_TRUE(told && port > 0) << "the forked process could not start a service";
    if (told && port > 0) {
        EXPECT_TRUE(Listens(port));
    }
    ASSERT_EQ(::write(go_pipe[1], "g", 1), 1);
    ::close(go_pipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    if (told && port > 0) {
        EXPECT_TRUE(EndsListening(port)) << "the killed process's service still listens";
    }
    EXPECT_TRUE(Listens(parents.port())) << "the service of the process it was forked from ended with it";
}

// Its copy of the test process's harness names a service another process's forks' process started: a stop there
// signals nothing.
TEST(RedfishSimLifetime, AProcessForkedFromATestProcessStopsNoneOfItsServices) {
    zpkg_test::ScratchDir dir;
    zpkg_test::RedfishSim sim(dir);
    ASSERT_TRUE(sim.Start());
    ASSERT_EQ(RootStatus(sim), 200);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sim.Stop();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(RootStatus(sim), 200) << "the service was stopped by a process forked from the test process";
}

// A service that hangs at its start (here reading a certificate that never comes) has nothing yet that watches its
// forks' process; killed outright, that process leaves it no word either: the kernel ends it.
TEST(RedfishSimLifetime, AServiceHangingAtItsStartEndsWhenItsForksProcessIsKilledOutright) {
    zpkg_test::ScratchDir dir;
    const zpkg_test::TlsIdentity real = zpkg_test::MakeSelfSignedIdentity(dir.path(), "controller");
    const std::string held = dir / "held.crt";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test process of its own, whose forks' process is killed while its service starts.
        zpkg_test::RedfishSim sim(dir, "127.0.0.1", {held, real.key});
        ::_exit(sim.Start() ? 1 : 0);
    }
    // Opened once the service opens the certificate to read it, and kept open: the service waits for its bytes.
    int writer = -1;
    for (const auto end = std::chrono::steady_clock::now() + kEventBound;
         writer < 0 && std::chrono::steady_clock::now() < end;) {
        writer = ::open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(writer, 0) << "no service opened its certificate";
    // The test process stands still, so that no stop of its own ends the service: only its forks' process's end.
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;

    pid_t service = -1;
    for (const auto end = std::chrono::steady_clock::now() + kEventBound;
         writer >= 0 && service < 0 && std::chrono::steady_clock::now() < end;) {
        service = HolderOf(held);
        if (service < 0) std::this_thread::sleep_for(10ms);
    }
    const std::optional<sysio::ProcessStat> stat = sysio::read_process_stat(service);
    const pid_t forks = stat ? stat->parent : -1;
    // The forks' process is the stopped process's child, not reaped: its number is its own.
    EXPECT_TRUE(forks > 0 && sysio::read_process_stat(forks).value_or(sysio::ProcessStat{}).parent == child);
    const sysio::ProcessHandle handle = stat ? sysio::ProcessHandle::open(service, stat->start_time,
                                                                          sysio::process_table_is_ours())
                                             : sysio::ProcessHandle();
    EXPECT_TRUE(handle.valid()) << "no service holds its certificate open";
    if (handle.valid() && forks > 0 && sysio::read_process_stat(forks).value_or(sysio::ProcessStat{}).parent == child) {
        EXPECT_FALSE(handle.ended()) << "the service did not wait for its certificate";
        ASSERT_EQ(::kill(forks, SIGKILL), 0);
        EXPECT_TRUE(EndsWithin(handle, kEventBound)) << "the service still hangs at its start, its forks' process gone";
        (void)handle.reap_if_child();
    }
    // A service left hanging ends on its certificate's end.
    if (writer >= 0) ::close(writer);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// The cases below run as the first process of a PID namespace of their own (RunCasesInANewPidNamespace), where the
// test hands the number of a process that ended to a new one of its choosing (ns_last_pid).
bool FirstOfANamespace() { return ::getpid() == 1; }

bool NextNumberIs(pid_t pid) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string last = std::to_string(pid - 1);
    const bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    ::close(fd);
    return written;
}

// `sleep 30` at the number `pid`, or -1 when none took it within the bound.
pid_t SleeperAt(pid_t pid) {
    for (const auto end = std::chrono::steady_clock::now() + kEventBound; std::chrono::steady_clock::now() < end;) {
        if (!NextNumberIs(pid)) return -1;
        const sysio::DetachedStart started = sysio::spawn_no_wait({"sleep", "30"});
        if (!started.started) return -1;
        if (started.pid == pid) return pid;
        ::kill(started.pid, SIGKILL);
        sysio::wait_for_detached(started.pid);
    }
    return -1;
}

std::string CommandLine(pid_t pid) {
    std::string text;
    sysio::read_file("/proc/" + std::to_string(pid) + "/cmdline", text);
    return text;
}

// Once the forks' process that started a service is gone and dropped, the service's number may pass to any process:
// a stop of that service signals nothing.
TEST(RedfishSimNumbers, AStopSignalsNoProcessThatTookTheNumberOfADroppedForksProcesssService) {
    if (!FirstOfANamespace()) GTEST_SKIP() << "run by RedfishSimLifetime.AServiceNumberPassedToAnotherProcessIsNotSignalled";
    zpkg_test::ScratchDir dir;
    zpkg_test::RedfishSim sim(dir);
    ASSERT_TRUE(sim.Start());
    pid_t forks = -1;
    for (const pid_t pid : sysio::list_own_children())
        if (CommandLine(pid).find("--forks") != std::string::npos) forks = pid;
    ASSERT_GT(forks, 0);
    pid_t service = -1;
    for (const pid_t pid : sysio::list_process_ids())
        if (sysio::read_process_stat(pid).value_or(sysio::ProcessStat{}).parent == forks) service = pid;
    ASSERT_GT(service, 0);
    const std::optional<sysio::ProcessStat> stat = sysio::read_process_stat(service);
    ASSERT_TRUE(stat);
    const sysio::ProcessHandle handle = sysio::ProcessHandle::open(service, stat->start_time, true);
    ASSERT_TRUE(handle.valid());

    // Killed outright, the forks' process takes its service with it, which is then this process's to reap.
    ASSERT_EQ(::kill(forks, SIGKILL), 0);
    ASSERT_TRUE(EndsWithin(handle, kEventBound));
    ASSERT_TRUE(handle.reap_if_child().has_value());
    // The next start finds the forks' process gone and drops it.
    zpkg_test::RedfishSim next(dir);
    (void)next.Start();

    const pid_t taker = SleeperAt(service);
    ASSERT_EQ(taker, service) << "no process took the number over";
    sim.Stop();
    ::kill(taker, SIGKILL);
    const int status = sysio::wait_for_detached(taker);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the process that took the service's number over was signalled: " << status;
}

TEST(RedfishSimLifetime, AServiceNumberPassedToAnotherProcessIsNotSignalled) {
    if (FirstOfANamespace()) GTEST_SKIP() << "runs the case in a PID namespace of its own";
    const zpkg_test::CasesRun run = zpkg_test::RunCasesInANewPidNamespace("RedfishSimNumbers.*");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

}  // namespace
