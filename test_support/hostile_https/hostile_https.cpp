/*
 * Runs a Python HTTPS server as a child process and learns its port from the child's standard
 * output. The constructor spawns it and reads that pipe; any failure leaves the port at 0, which
 * callers see as not started. The destructor stops and reaps the child, and requests are read back
 * from the record file named to the script.
 */
#include "test_support/hostile_https/hostile_https.h"

#include "test_support/python3.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>

namespace zpkg_test {

namespace {

const char* BehaviourName(HostileHttps::Behaviour behaviour) {
    switch (behaviour) {
    case HostileHttps::Behaviour::Flood: return "flood";
    case HostileHttps::Behaviour::Trickle: return "trickle";
    case HostileHttps::Behaviour::Late: return "late";
    case HostileHttps::Behaviour::Silent: return "silent";
    case HostileHttps::Behaviour::Redirect: return "redirect";
    }
    return "";
}

}  // namespace

HostileHttps::HostileHttps(const ScratchDir& dir, const TlsIdentity& identity, Behaviour behaviour, long amount,
                           const std::string& path) {
    // Counted across the process, so servers sharing one scratch folder get separate record files.
    static std::atomic<int> counter{0};
    record_ = dir / ("hostile_https_" + std::to_string(counter++) + ".jsonl");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    sysio::UniqueFd portOut(ends[0]);
    sysio::UniqueFd portIn(ends[1]);
    std::vector<std::string> argv = {zpkg_test::python3(), ZPKG_HOSTILE_HTTPS_SCRIPT, "--cert", identity.cert, "--key",
                                     identity.key, "--record", record_, "--behaviour", BehaviourName(behaviour),
                                     "--amount", std::to_string(amount)};
    if (!path.empty()) argv.insert(argv.end(), {"--path", path});
    sysio::SpawnOptions options;
    options.stdout_mode = sysio::StreamMode::Fd;
    options.stdout_fd = portIn.get();
    options.stderr_mode = sysio::StreamMode::Inherit;
    const sysio::DetachedStart start = sysio::spawn_no_wait(argv, options);
    // While this process held the write end, a script that died before printing would cause no end
    // of file, and the loop below would wait out its timeout.
    portIn.reset();
    if (!start.started) return;
    pid_ = start.pid;
    // The script prints its port once it listens; its own start is waited for, not code under test.
    std::string line;
    pollfd wait{portOut.get(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 15000) == 1) {
        char buffer[32];
        const ssize_t got = ::read(portOut.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<size_t>(got));
    }
    int port = 0;
    // Parsing stops at the first non-digit, so "43117\n" gives 43117; an empty line leaves port_
    // at 0.
    if (std::from_chars(line.data(), line.data() + line.size(), port).ec == std::errc() && port > 0) port_ = port;
}

HostileHttps::~HostileHttps() {
    // A pid of -1 would make kill signal every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::vector<nlohmann::json> HostileHttps::Requests() const {
    std::vector<nlohmann::json> requests;
    std::ifstream in(record_);
    std::string line;
    // With exceptions turned off, a line that is not valid JSON becomes a discarded value in the
    // list.
    while (std::getline(in, line))
        if (!line.empty()) requests.push_back(nlohmann::json::parse(line, nullptr, false));
    return requests;
}

}  // namespace zpkg_test
