// How long a simulated service lives: until it is stopped, or until the test process that started it is gone,
// however that process ended, and a process forked from a test process has services of its own.
#include "test_support/redfish_sim/redfish_sim.h"

#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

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

}  // namespace
